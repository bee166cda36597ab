// A real velkd on loopback with a temporary project directory, driven over /ws: the project
// registry, file reads and writes with conflicts, entry operations, refused escapes, debounced
// change pushes and the host file browser's limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/base64.hpp"
#include "util/sha256.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// These tests send typed requests over a socket and then check both the reply and the disk, so a
// correct answer with a wrong effect fails too. The daemon is started in the suite's set-up, and
// each test opens its own connections and works in its own directories under dir_. Project tests
// first register a directory and use the id they get in later requests; host browser tests send
// absolute paths and need no project. A refusal is tested by asking for the error type as the
// reply.
std::string text_of(const wire::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
wire::Bytes bytes_of(std::string_view text) { return wire::Bytes(text.begin(), text.end()); }

// gtest runs SetUpTestSuite once, before the first test, so the tests share one daemon and its
// registry. That is why they use different project names and directories, and look for their own
// id in a list instead of expecting the list to hold nothing else.
class ProjectsE2e : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        // The daemon must be given the same token that connect() presents. It is put between plain
        // quotes without escaping, so it must hold no quote or backslash, or the TOML line would
        // not parse as meant.
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_suite_daemon(options);
    }
    std::unique_ptr<TypedClient> connect() { return std::make_unique<TypedClient>(daemon_->port(), kTestToken); }

    // Creates (or finds) the project for `root` and returns its id.
    Uuid create_project(TypedClient& c, const fs::path& root, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = root.string();
        c.send(m);
        auto reply = c.next<sm::ProjectCreated>();
        EXPECT_TRUE(reply) << "no project_created";
        // A missing reply is recorded as a failure but does not stop the test; the nil id then
        // goes into the later requests, whose own checks report what follows from it.
        return reply ? reply->project.id : Uuid::nil();
    }
    // Sends `request` and waits for its reply of type T.
    template <typename T>
    T request(TypedClient& c, const wire::ClientMessage& request) {
        // The choice of T is itself a check: the call fails when no T arrives in time, even if the
        // daemon answered with something else. ASSERT macros can't be used in a function that
        // returns a value, so the failure is recorded and a default T is returned; the caller's
        // comparisons then run against empty fields. T must therefore be default constructible.
        c.send(request);
        auto reply = c.next<T>();
        EXPECT_TRUE(reply) << "no " << wire::server_message_tag(T::kind_v) << " for "
                           << wire::serialize_client_message(request);
        return reply.value_or(T{});
    }
    static bool lists(const sm::ProjectList& list, const Uuid& id) {
        return std::any_of(list.projects.begin(), list.projects.end(),
                           [&](const wire::Project& p) { return p.id == id; });
    }
};

const wire::ClientMessage kListProjects{wire::ClientMessage::Kind::ListProjects};

TEST_F(ProjectsE2e, RegistryIsSharedByClientsAndSurvivesUpdates) {
    const fs::path root = dir_->path() / "registry";
    fs::create_directories(root);
    // Two connections are needed here: what one changes is checked through the other, which shows
    // that the registry belongs to the daemon and not to a connection.
    auto a = connect();
    auto b = connect();
    const Uuid id = create_project(*a, root, "registry");
    EXPECT_EQ(create_project(*b, root, "registry"), id);  // one project per name and directory
    EXPECT_TRUE(lists(request<sm::ProjectList>(*b, kListProjects), id));

    cm::UpdateProject shell;
    shell.project_id = id;
    // The two spaces before and the one after are there to be cut: the reply must hold the bare
    // path.
    shell.default_shell = "  /bin/sh ";
    EXPECT_EQ(request<sm::ProjectUpdated>(*a, shell).project.default_shell, "/bin/sh");

    cm::UpdateProject missing;
    // The text is a well-formed UUID, so try_parse gives a value and may be dereferenced; the
    // request then gets as far as the lookup and fails there, not in parsing.
    missing.project_id = *Uuid::try_parse("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(request<sm::Error>(*a, missing).message, "project 00000000-0000-4000-8000-000000000000 not found");

    EXPECT_EQ(request<sm::ProjectDeleted>(*a, cm::DeleteProject{id}).project_id, id);
    EXPECT_FALSE(lists(request<sm::ProjectList>(*b, kListProjects), id));
}

TEST_F(ProjectsE2e, InputRefusedAsReadOnlyLeavesTheProjectAsItWas) {
    const fs::path root = dir_->path() / "typed";
    fs::create_directories(root);
    auto c = connect();
    const Uuid project = create_project(*c, root, "typed");
    cm::NewSession spawn;
    spawn.mode = wire::SessionMode::Pty;
    spawn.command = "/bin/sh";
    spawn.name = "typed-in";
    spawn.project_id = project;
    spawn.working_dir = root.string();
    c->send(spawn);
    // Starting a shell can be slow on a busy machine, so this wait is given 60 seconds. The name
    // picks out this session's message should another session be announced.
    auto created = c->next<sm::SessionCreated>([](const sm::SessionCreated& m) { return m.session.name == "typed-in"; },
                                               std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const Uuid session = created->session.id;
    cm::SendPtyInput keys;
    keys.session_id = session;
    keys.data = "true\n";
    // An empty result has two possible causes: the project was never active, or it isn't listed.
    // The second records a failure, since the check below that expects an empty value would
    // otherwise pass for a project that had vanished.
    auto last_active = [&]() -> std::optional<SystemTime> {
        for (const auto& p : request<sm::ProjectList>(*c, kListProjects).projects)
            if (p.id == project) return p.last_active;
        ADD_FAILURE() << "project " << project.to_string() << " not listed";
        return std::nullopt;
    };

    // Unclaimed, the session is read-only for this connection: refused, and nothing moves.
    EXPECT_EQ(request<sm::Error>(*c, keys).message, "session is read-only for this connection");
    EXPECT_FALSE(last_active());
    // The list request inside last_active has been answered by now, and messages on one connection
    // arrive in order, so an update pushed because of the refused input would already be here.
    EXPECT_EQ(c->count(wire::ServerMessage::Kind::ProjectUpdated), 0u);

    // Typed by the claim holder, the input marks the project active.
    cm::ClaimSession claim;
    claim.session_id = session;
    c->send(claim);
    // The claim has to be in force before the keys are sent again, or they could be refused as
    // before.
    ASSERT_TRUE(c->next<sm::SessionUpdated>());
    // This is the same message that was refused above; only the claim has changed in between.
    EXPECT_TRUE(request<sm::ProjectUpdated>(*c, keys).project.last_active);
    EXPECT_TRUE(last_active());
    // Ends the shell so that it doesn't outlive the test. No answer is awaited, since nothing
    // after this depends on it.
    c->send(cm::KillSession{session});
}

TEST_F(ProjectsE2e, ReadsWritesAndEntryOperations) {
    const fs::path root = dir_->path() / "files";
    fs::create_directories(root / "src");
    write_file(root / "src" / "main.c", "int main() { return 0; }\n");
    // The length is given because the data has a zero byte after "PNG": built from the literal
    // alone, the string would stop there with 4 bytes instead of 7. Reading it back below shows
    // that binary content passes unchanged.
    write_file(root / "logo.png", std::string("\x89PNG\0\1\2", 7));
    // One byte more than the limit of 1048576, so the refusal is tested right at its edge.
    write_file(root / "huge.txt", std::string(1048577, 'x'));
    auto c = connect();
    const Uuid id = create_project(*c, root, "files");

    auto text = request<sm::ProjectFileContent>(*c, cm::ReadProjectFile{id, "src/main.c"});
    EXPECT_EQ(text.content, "int main() { return 0; }\n");
    EXPECT_EQ(text.sha256, sha256_hex("int main() { return 0; }\n"));
    auto bin = request<sm::ProjectFileBinary>(*c, cm::ReadProjectFileBinary{id, "logo.png"});
    EXPECT_EQ(bin.mime, "image/png");
    EXPECT_EQ(text_of(bin.data), std::string("\x89PNG\0\1\2", 7));
    auto big = request<sm::ProjectFileError>(*c, cm::ReadProjectFile{id, "huge.txt"});
    EXPECT_EQ(big.message, "file too large (1048577 bytes; max 1048576)");

    // The last field is the hash of the content the client started from. The hash of "old" doesn't
    // match the file, so the write is refused and the file stays as it was. The reply carries the
    // current hash, and the next write, sent with that hash, goes through.
    auto stale =
        request<sm::ProjectFileWriteConflict>(*c, cm::WriteProjectFile{id, "src/main.c", "changed", sha256_hex("old")});
    EXPECT_EQ(stale.current_sha256, sha256_hex("int main() { return 0; }\n"));
    EXPECT_EQ(read_file(root / "src" / "main.c"), "int main() { return 0; }\n");
    auto saved = request<sm::ProjectFileSaved>(
        *c, cm::WriteProjectFile{id, "src/main.c", "changed", sha256_hex("int main() { return 0; }\n")});
    EXPECT_EQ(saved.sha256, sha256_hex("changed"));
    EXPECT_EQ(read_file(root / "src" / "main.c"), "changed");

    // Returns the path the reply names, relative to the project root. For a move or a copy this is
    // the destination, not the source.
    auto action = [&](const wire::ClientMessage& m) { return request<sm::ProjectFsActionResult>(*c, m).path; };
    EXPECT_EQ(action(cm::CreateProjectFile{id, "src/new.h", "1"}), "src/new.h");
    EXPECT_EQ(action(cm::CreateProjectDirectory{id, "docs", "2"}), "docs");
    // The order of these steps matters: the move needs both the file and the "docs" directory made
    // just above, and the copy of "src" comes after the move, so it no longer contains new.h.
    EXPECT_EQ(action(cm::MoveProjectEntry{id, "src/new.h", "docs/renamed.h", "3"}), "docs/renamed.h");
    EXPECT_EQ(action(cm::CopyProjectEntry{id, "src", "src-copy", "4"}), "src-copy");
    EXPECT_EQ(read_file(root / "src-copy" / "main.c"), "changed");
    EXPECT_EQ(action(cm::DeleteProjectEntry{id, "src-copy", "5"}), "src-copy");
    EXPECT_TRUE(fs::exists(root / "docs" / "renamed.h"));
    EXPECT_FALSE(fs::exists(root / "src" / "new.h"));
    EXPECT_FALSE(fs::exists(root / "src-copy"));
    action(cm::UploadProjectFile{id, "docs/up.bin", bytes_of("raw"), "6"});
    EXPECT_EQ(read_file(root / "docs" / "up.bin"), "raw");

    // Asks for up to 100 bytes from offset 2 of "changed", which has 7. Only 5 are left, "anged",
    // so the chunk is shorter than asked and eof is set.
    auto chunk = request<sm::ProjectFileChunk>(*c, cm::ReadProjectFileChunk{"c1", id, "src/main.c", 2, 100});
    EXPECT_EQ(text_of(chunk.data), "anged");
    EXPECT_TRUE(chunk.eof);
    cm::ListProjectFiles list;
    list.project_id = id;
    auto listing = request<sm::ProjectFileList>(*c, list);
    EXPECT_TRUE(std::any_of(listing.entries.begin(), listing.entries.end(), [](const wire::FsEntry& e) {
        return e.path == "docs" && e.kind == wire::FsEntryKind::Dir;
    }));
}

// A daemon outside a cluster can serve only its own projects: one pinned to another node would be
// listed, and every request about it refused, so it is refused when made or moved there.
TEST_F(ProjectsE2e, AStandaloneDaemonRefusesProjectsPinnedToAnotherNode) {
    const fs::path root = dir_->path() / "pinned";
    fs::create_directories(root);
    auto c = connect();
    auto config = request<sm::ClusterConfig>(*c, wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    const std::string own = config.node_id;
    ASSERT_TRUE(Uuid::try_parse(own)) << own;
    // A newly made random id, so it is valid but not the daemon's own.
    const std::string other = Uuid::new_v4().to_string();
    const std::string refusal = "project lives on another node but this daemon is standalone";
    // One row for each way to pin a project, with made telling whether creation should succeed.
    // Only a valid id that differs from the daemon's own is refused; text that is no UUID at all
    // is accepted like no pin.
    struct Case {
        std::string name;
        std::optional<std::string> node_id;
        bool made;
    } cases[] = {
        {"unpinned", std::nullopt, true},
        {"own-node", own, true},
        {"not-a-node-id", "not-a-uuid", true},
        {"other-node", other, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        cm::CreateProject m;
        m.name = k.name;
        m.working_dir = root.string();
        m.node_id = k.node_id;
        c->send(m);
        // Either outcome is a proper answer here, depending on the row, so the wait takes
        // whichever comes. Using request() would wait for one kind and time out on the other.
        auto reply = c->next_matching([](const wire::ServerMessage& r) {
            return r.kind() == wire::ServerMessage::Kind::ProjectCreated ||
                   r.kind() == wire::ServerMessage::Kind::Error;
        });
        ASSERT_TRUE(reply);
        const auto* made = reply->get_if<sm::ProjectCreated>();
        EXPECT_EQ(made != nullptr, k.made) << wire::serialize_server_message(*reply);
        const auto listed = request<sm::ProjectList>(*c, kListProjects).projects;
        // A refused project has no id to look for, so the search goes by name. The rows share one
        // directory, and the name is what tells them apart.
        const bool named =
            std::any_of(listed.begin(), listed.end(), [&](const wire::Project& p) { return p.name == k.name; });
        EXPECT_EQ(named, k.made);
        if (!made) {
            ASSERT_TRUE(reply->get_if<sm::Error>());
            EXPECT_EQ(reply->get_if<sm::Error>()->message, refusal);
            continue;
        }
        // What is kept is served here.
        cm::ListProjectFiles list;
        list.project_id = made->project.id;
        // The result isn't used: request() fails the test by itself when no file list comes back.
        request<sm::ProjectFileList>(*c, list);

        // Moved to another node, it would be out of reach the same way: refused, left as it was.
        cm::UpdateProject move;
        move.project_id = made->project.id;
        move.node_id = other;
        EXPECT_EQ(request<sm::Error>(*c, move).message, refusal);
        const auto after = request<sm::ProjectList>(*c, kListProjects).projects;
        auto kept =
            std::find_if(after.begin(), after.end(), [&](const wire::Project& p) { return p.id == made->project.id; });
        ASSERT_NE(kept, after.end());
        // An error reply alone would not show that the move left no trace, so the stored pin is
        // compared with the one given at creation, and the files are listed once more.
        EXPECT_EQ(kept->node_id, made->project.node_id);
        request<sm::ProjectFileList>(*c, list);
        EXPECT_EQ(request<sm::ProjectDeleted>(*c, cm::DeleteProject{made->project.id}).project_id, made->project.id);
    }
}

// What clients send in other spellings: a backslash separates like '/', so the reply names the
// file written; a byte field is base64 text only, a list of numbers is refused in either form
// (those requests are written out as the bytes a client sends).
TEST_F(ProjectsE2e, BackslashPathsAndByteListsAsClientsSendThem) {
    const fs::path root = dir_->path() / "spellings";
    fs::create_directories(root / "sub");
    auto c = connect();
    const Uuid id = create_project(*c, root, "spellings");

    auto saved = request<sm::ProjectFileSaved>(*c, cm::WriteProjectFile{id, "sub\\w.txt", "w", std::nullopt});
    EXPECT_EQ(saved.path, "sub/w.txt");
    EXPECT_EQ(read_file(root / "sub" / "w.txt"), "w");
    // Here a backslash may be part of a file name, so a path used without conversion would have
    // created one file with this odd name directly in the root.
    EXPECT_FALSE(fs::exists(root / "sub\\w.txt"));
    // Read with '/' this is sub/../../x: one level down and two up, which ends one level above the
    // root. It is caught only if the backslashes are converted before the path is checked.
    auto escape = request<sm::ProjectFileError>(*c, cm::ReadProjectFile{id, "sub\\..\\..\\x"});
    EXPECT_EQ(escape.message, "path escapes project root");

    const std::string host = (root / "host.bin").string();
    const std::string pid = R"("project_id":")" + id.to_string() + "\"";
    // Both uploads, to a project and to the host, are sent in both message forms: an object with
    // named fields and an array with the fields by position. They are raw text because the typed
    // messages hold bytes, not a list of numbers. All four go over one connection, so a refused
    // message must also leave it usable.
    for (const std::string& upload :
         {R"({"type":"upload_project_file",)" + pid + R"(,"path":"up.bin","data":[104,105],"request_id":"u"})",
          R"(["upload_project_file",")" + id.to_string() + R"(","up.bin",[104,105],"u"])",
          R"({"type":"fs_upload","path":)" + toml_quoted(host) + R"(,"data":[104,105],"request_id":"f"})",
          R"(["fs_upload",)" + toml_quoted(host) + R"(,[104,105],"f"])"}) {
        c->frames().send_text(upload);
        auto refused = c->next<sm::Error>();
        ASSERT_TRUE(refused) << upload;
        EXPECT_EQ(refused->message, "invalid message: invalid type: sequence, expected a string") << upload;
    }
    EXPECT_FALSE(fs::exists(root / "up.bin"));
    EXPECT_FALSE(fs::exists(host));
}

// A backslash is an ordinary character of a file name here: the host browser's replies name the
// file as it is on disk, so the client can use the path it was given.
TEST_F(ProjectsE2e, HostBrowserPathsKeepTheirBackslashes) {
    const fs::path dir = dir_->path() / "back\\slash";
    fs::create_directories(dir);
    write_file(dir / "in\\name.txt", "listed");
    auto c = connect();
    const std::string written = (dir / "new\\file.txt").string();
    cm::FsWriteText write;
    write.path = written;
    write.content = "w";
    EXPECT_EQ(request<sm::FsSaved>(*c, write).path, written);
    EXPECT_EQ(read_file(written), "w");
    cm::FsReadText read;
    read.path = written;
    EXPECT_EQ(request<sm::FsTextContent>(*c, read).path, written);
    cm::FsCreateDir made;
    made.path = (dir / "d\\ir").string();
    made.request_id = "r";
    EXPECT_EQ(request<sm::FsActionResult>(*c, made).path, (dir / "d\\ir").string());
    EXPECT_TRUE(fs::is_directory(dir / "d\\ir"));
    cm::FsList ls;
    ls.path = dir.string();
    auto list = request<sm::FsListResult>(*c, ls);
    EXPECT_EQ(list.path, dir.string());
    std::vector<std::string> paths;
    for (const auto& e : list.entries) paths.push_back(e.path);
    // Sorting frees the check from the order the daemon lists entries in. The expected names are
    // in sorted order too: "d", "in", then "new".
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{(dir / "d\\ir").string(), (dir / "in\\name.txt").string(), written}));
}

TEST_F(ProjectsE2e, EscapesAreRefusedAndChangeNothing) {
    const fs::path root = dir_->path() / "jail";
    const fs::path outside = dir_->path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    write_file(outside / "secret", "keep");
    // The link lies inside the root but leads out of it, so "door/secret" leaves the project
    // without any ".." in its text. Checking the text of a path would catch the first of the two
    // paths below but not this one.
    fs::create_directory_symlink(outside, root / "door");
    auto c = connect();
    const Uuid id = create_project(*c, root, "jail");
    for (const std::string path : {"../outside/secret", "door/secret"}) {
        EXPECT_EQ(request<sm::ProjectFileError>(*c, cm::ReadProjectFile{id, path}).message, "path escapes project root")
            << path;
        // No base hash is given, so a conflict can't be the reason for the refusal.
        EXPECT_EQ(request<sm::ProjectFileError>(*c, cm::WriteProjectFile{id, path, "x", std::nullopt}).message,
                  "path escapes project root")
            << path;
        EXPECT_EQ(request<sm::ProjectFsActionError>(*c, cm::DeleteProjectEntry{id, path, "d"}).message,
                  "path escapes project root")
            << path;
        EXPECT_EQ(request<sm::ProjectFsActionError>(*c, cm::MoveProjectEntry{id, path, "stolen", "m"}).message,
                  "path escapes project root")
            << path;
    }
    // The target is a real file that both paths lead to, so a write, delete or move that got
    // through would show here or as "stolen" in the root.
    EXPECT_EQ(read_file(outside / "secret"), "keep");
    EXPECT_FALSE(fs::exists(root / "stolen"));
}

TEST_F(ProjectsE2e, OneChangePushPerBurstOfOutsideEdits) {
    const fs::path root = dir_->path() / "watched";
    fs::create_directories(root / "src");
    auto c = connect();
    const Uuid id = create_project(*c, root, "watched");
    cm::ListProjectFiles list;
    list.project_id = id;
    c->send(cm::WatchProjectFiles{id});
    // The watch is in place once a request sent after it is answered (one lane, in order).
    request<sm::ProjectFileList>(*c, list);
    // Twenty files are written back to back. They must give one push, and the check after it waits
    // 1.5 seconds to show that no second one trails behind.
    for (int i = 0; i < 20; ++i) write_file(root / "src" / ("f" + std::to_string(i) + ".txt"), "edit");
    auto changed = c->next<sm::ProjectFilesChanged>({}, std::chrono::seconds(20));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->project_id, id);
    EXPECT_FALSE(c->next<sm::ProjectFilesChanged>({}, std::chrono::milliseconds(1500)));

    c->send(cm::UnwatchProjectFiles{id});
    // The same trick as for the watch: once this is answered, the unwatch sent before it has been
    // handled, and the next write can't race with it.
    request<sm::ProjectFileList>(*c, list);
    write_file(root / "src" / "after.txt", "edit");
    EXPECT_FALSE(c->next<sm::ProjectFilesChanged>({}, std::chrono::milliseconds(1500)));
}

// A watched project's folder removed or moved away, then made again in its place (a fresh clone,
// a new folder, another folder moved in): what is written in the new folder, below too, is told as
// before, and what is written in the folder moved away is not. One removed for good is told once.
TEST_F(ProjectsE2e, AWatchFollowsTheProjectFolderMadeAgainInItsPlace) {
    const fs::path source = dir_->path() / "reclone-source";
    init_repo(source);
    fs::create_directories(source / "src");
    commit_file(source, "src/main.txt", "v1\n", "one");
    const auto remove_all = [](const fs::path& root) { fs::remove_all(root); };
    // The directory goes on existing under its new name, so a watch tied to the directory itself
    // rather than to its path could go on reporting it. The write into "-away" further down tests
    // for that.
    const auto move_away = [](const fs::path& root) { fs::rename(root, root.string() + "-away"); };
    struct Shape {
        std::string name;
        std::function<void(const fs::path&)> remove;
        std::function<void(const fs::path&)> remake;  // none: never made again
    };
    const std::vector<Shape> shapes = {
        {"rm -rf, git clone", remove_all,
         [&](const fs::path& root) {
             git_in(dir_->path(), {"clone", "-q", source.string(), root.string()});
         }},
        {"rm -rf, mkdir", remove_all, [](const fs::path& root) { fs::create_directories(root / "src"); }},
        {"mv away, another mv in", move_away,
         [](const fs::path& root) {
             // The replacement is built complete and then renamed into place, so "src" arrives
             // together with the root and is never created under the watched path.
             const fs::path other = root.string() + "-other";
             fs::create_directories(other / "src");
             fs::rename(other, root);
         }},
        {"rm -rf, never made again", remove_all, nullptr},
    };
    auto c = connect();
    int round = 0;
    // A failed ASSERT returns from this lambda only, so the remaining shapes still run. Each round
    // has its own directory and project, so nothing left from a failed round gets in its way.
    const auto follow = [&](const Shape& shape) {
        const fs::path root = dir_->path() / ("rewatched-" + std::to_string(round++));
        fs::create_directories(root / "src");
        write_file(root / "src" / "main.txt", "v0\n");
        const Uuid id = create_project(*c, root, root.filename().string());
        cm::ListProjectFiles list;
        list.project_id = id;
        c->send(cm::WatchProjectFiles{id});
        request<sm::ProjectFileList>(*c, list);  // the watch is in place

        // The connection is shared by all rounds, so pushes for other projects are filtered out by
        // id.
        const auto changed = [&](std::chrono::milliseconds within) {
            return c->next<sm::ProjectFilesChanged>([&](const auto& m) { return m.project_id == id; }, within);
        };
        // Takes pushes until 1.5 seconds pass without one. Leftovers from earlier writes would
        // otherwise be taken for the effect of the next write.
        const auto quiet = [&] {
            while (changed(std::chrono::milliseconds(1500))) {
            }
        };
        shape.remove(root);
        ASSERT_TRUE(changed(std::chrono::seconds(20))) << "the folder's removal is told";
        if (!shape.remake) {
            c->send(cm::UnwatchProjectFiles{id});
            return;
        }
        shape.remake(root);
        // The new folder may be watched only after its first writes.
        ASSERT_TRUE(wait_until(
            [&] {
                // Each try writes again, with new content, because a write made before the new
                // folder is watched may never be told. A try waits up to 2 seconds for its push,
                // within 30 seconds in all.
                write_file(root / "after.txt", Uuid::new_v4().to_string());
                return changed(std::chrono::seconds(2)).has_value();
            },
            std::chrono::seconds(30)))
            << daemon_->stderr_text();
        // The tries above may have left more than one push behind; they must be gone before the
        // write below is judged.
        quiet();
        write_file(root / "src" / "later.txt", "below");
        EXPECT_TRUE(changed(std::chrono::seconds(20))) << "a write below the new folder is told";
        // The "-away" folder exists only in the shape that moves the project folder; the others
        // skip this check.
        if (const fs::path away = root.string() + "-away"; fs::exists(away)) {
            quiet();
            write_file(away / "src" / "stale.txt", "not the project's");
            EXPECT_FALSE(changed(std::chrono::milliseconds(1500))) << "a write in the folder moved away";
        }
        c->send(cm::UnwatchProjectFiles{id});
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        follow(shape);
    }
}

TEST_F(ProjectsE2e, HostBrowserListingAndTreeLimits) {
    const fs::path many = dir_->path() / "many";
    fs::create_directories(many);
    // 6000 files exceed both limits tested here: 5000 entries for a listing and 4000 files for a
    // tree.
    for (int i = 0; i < 6000; ++i) write_file(many / ("e" + std::to_string(i)), "");
    auto c = connect();
    cm::FsList ls;
    ls.path = many.string();
    auto list = request<sm::FsListResult>(*c, ls);
    EXPECT_EQ(list.entries.size(), 5000u);
    EXPECT_TRUE(list.truncated);

    const fs::path deep_root = dir_->path() / "deep";
    fs::path deep = deep_root;
    // Builds d0/d1/.../d14, 15 levels deep. The file at the bottom lies below the depth the tree
    // walk reaches, so only top.txt is returned, and truncated must be set although the count of
    // files is tiny.
    for (int i = 0; i < 15; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    write_file(deep / "bottom.txt", "x");
    write_file(deep_root / "top.txt", "x");
    cm::FsTree tree;
    tree.path = deep_root.string();
    auto t = request<sm::FsTreeResult>(*c, tree);
    EXPECT_TRUE(t.truncated);
    ASSERT_EQ(t.files.size(), 1u);
    // The same request on the flat directory: here depth plays no part and the number of files is
    // what cuts the result.
    tree.path = many.string();
    auto w = request<sm::FsTreeResult>(*c, tree);
    EXPECT_EQ(w.files.size(), 4000u);
    EXPECT_TRUE(w.truncated);

    cm::FsWriteText write;
    // This file was written empty, so the conflict reports the hash of empty content. The base
    // given is no hash at all and counts as a mismatch, not as a missing base.
    write.path = (many / "e1").string();
    write.content = "hi";
    write.base_sha256 = "nope";
    EXPECT_EQ(request<sm::FsWriteConflict>(*c, write).current_sha256, sha256_hex(""));
    cm::FsReadText rel;
    rel.path = "relative/x";
    EXPECT_EQ(request<sm::FsError>(*c, rel).message, "path must be absolute");
}

}  // namespace
}  // namespace velk::test
