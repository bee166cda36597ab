// The notes vault end to end: real velkd daemons on loopback, a real S3-compatible server
// (moto_server, signatures checked), requests over /ws as a client sends them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <iostream>
#include <set>

#include "daemon/config/daemon_config.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/sync_keys.hpp"
#include "support/daemon_fixture.hpp"
#include "support/moto_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

#define NOTES_E2E_TOKEN "notes-e2e-token"

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

// A JSON string literal (the few characters the tests use that need escaping).
std::string json_quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out + "\"";
}

class Daemon {
public:
    // `notes_section` gets the vault path (inside the installation) and gives the [notes] text.
    explicit Daemon(const std::function<std::string(const fs::path&)>& notes_section = {}) {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"" NOTES_E2E_TOKEN "\"\n" + (notes_section ? notes_section(vault()) : "");
        process = start_healthy(dir.path(), opts);
    }
    ~Daemon() {
        if (::testing::Test::HasFailure()) {
            process->print_stderr_tail(6000);
        }
    }
    std::unique_ptr<TypedClient> connect() { return std::make_unique<TypedClient>(process->port(), NOTES_E2E_TOKEN); }
    void restart() {
        process->stop();
        process = restart_healthy(*process);
    }
    fs::path vault() const { return dir.path() / "vault"; }

    TempDir dir;
    std::unique_ptr<VelkdProcess> process;
};

// Sends `request` and returns its reply of type T.
template <typename T>
T request(TypedClient& c, const wire::ClientMessage& request) {
    c.send(request);
    auto m = c.next<T>({}, 60s);
    EXPECT_TRUE(m) << "no " << wire::server_message_tag(T::kind_v) << " for "
                   << wire::serialize_client_message(request);
    return m.value_or(T{});
}

// The reply as it was sent: the strict decode made sure it reads back to the very text.
template <typename T>
std::string sent_text(const T& reply) {
    return wire::serialize_server_message(wire::ServerMessage(reply));
}

cm::WriteNote write_note(const std::string& path, const std::string& content,
                         std::optional<std::string> base_sha256 = std::nullopt) {
    cm::WriteNote m;
    m.path = path;
    m.content = content;
    m.base_sha256 = std::move(base_sha256);
    return m;
}
cm::SyncNotes sync_notes(wire::NotesSyncDirection direction) {
    cm::SyncNotes m;
    m.direction = direction;
    return m;
}
cm::ReadNote read_note(const std::string& path) {
    cm::ReadNote m;
    m.path = path;
    return m;
}
const wire::ClientMessage kListNotes{wire::ClientMessage::Kind::ListNotes};
const wire::ClientMessage kGetNotesSettings{wire::ClientMessage::Kind::GetNotesSettings};
const wire::ClientMessage kTestNotesS3{wire::ClientMessage::Kind::TestNotesS3};
using Direction = wire::NotesSyncDirection;

class NotesE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (MotoServer::program()) moto = new MotoServer();
    }
    static void TearDownTestSuite() {
        delete moto;
        moto = nullptr;
        delete unchecked_moto;
        unchecked_moto = nullptr;
    }
    void SetUp() override {
        VELK_REQUIRE_MOTO();
        bucket = "e2e-notes-" + std::to_string(++counter);
        server = moto;
        server->create_bucket(bucket);
    }
    // Moves the test to a server that does not check signatures (see moto_server.hpp).
    void without_signature_checks() {
        if (!unchecked_moto) unchecked_moto = new MotoServer(MotoServer::Signatures::unchecked);
        server = unchecked_moto;
        server->create_bucket(bucket);
    }
    // A [notes] section whose vault is <installation>/vault (relative to the data dir's parent).
    std::string notes_section(const fs::path& vault, const std::string& secret = "") const {
        return cat({"[notes]\nenabled = true\nlocal_dir = ", json_quoted(vault.string()),
                    "\nbucket = ", json_quoted(bucket), "\nendpoint = ", json_quoted(server->endpoint()),
                    "\naccess_key = ", json_quoted(server->access_key()), "\nsecret_key = ",
                    json_quoted(secret.empty() ? server->secret_key() : secret), "\nsync_interval_secs = 3600\n"});
    }
    std::unique_ptr<Daemon> daemon() {
        return std::make_unique<Daemon>([this](const fs::path& vault) { return notes_section(vault); });
    }
    NotesSection section(const fs::path& vault) const {
        NotesSection s;
        s.enabled = true;
        s.local_dir = vault.string();
        s.bucket = bucket;
        s.endpoint = server->endpoint();
        s.access_key = server->access_key();
        s.secret_key = server->secret_key();
        return s;
    }
    static void age(const fs::path& root) {
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
    }

    static inline MotoServer* moto = nullptr;
    static inline MotoServer* unchecked_moto = nullptr;
    static inline int counter = 0;
    MotoServer* server = nullptr;
    std::string bucket;
};

TEST_F(NotesE2E, WritePushLoseTheVaultAndPullEverythingBack) {
    auto a = daemon();
    auto c = a->connect();
    std::string binary("\x89PNG\r\n\x1a\n\0\x01\xff", 11);
    auto saved = request<sm::NoteSaved>(*c, write_note("plan.md", "# Plan\nship it\n"));
    EXPECT_EQ(saved.path, "plan.md");
    request<sm::NoteSaved>(*c, write_note("/projects/2024/idea.md", "idea"));
    cm::UploadNote upload;
    upload.path = "img/p.png";
    upload.data = wire::Bytes(binary.begin(), binary.end());
    upload.request_id = "u1";
    request<sm::NoteActionResult>(*c, upload);
    auto sync = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Push));
    EXPECT_FALSE(sync.error) << *sync.error;
    EXPECT_TRUE(sync.last_sync_unix);

    std::map<std::string, std::string> before;
    for (const auto& e : fs::recursive_directory_iterator(a->vault()))
        if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
            before[e.path().lexically_relative(a->vault()).generic_string()] = read_file(e.path());
    EXPECT_EQ(before.size(), 5u);  // three notes and the two instruction files

    c.reset();
    a->process->stop();
    fs::remove_all(a->vault());
    a->restart();
    c = a->connect();
    auto pull = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Pull));
    EXPECT_FALSE(pull.error) << *pull.error;
    std::map<std::string, std::string> after;
    for (const auto& e : fs::recursive_directory_iterator(a->vault()))
        if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
            after[e.path().lexically_relative(a->vault()).generic_string()] = read_file(e.path());
    EXPECT_EQ(after, before);

    auto list = request<sm::NoteList>(*c, kListNotes);
    EXPECT_TRUE(std::any_of(list.entries.begin(), list.entries.end(), [](const wire::FsEntry& e) {
        return e.path == "projects/2024/idea.md";
    })) << sent_text(list);
    EXPECT_TRUE(list.last_sync_unix);
    cm::ReadNoteBinary image;
    image.path = "img/p.png";
    auto read = request<sm::NoteBinary>(*c, image);
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), binary);
    EXPECT_EQ(read.mime, "image/png");
}

TEST_F(NotesE2E, TwoDaemonsSharingABucketKeepBothEdits) {
    auto a = daemon();
    auto b = daemon();
    auto ca = a->connect(), cb = b->connect();
    request<sm::NoteSaved>(*ca, write_note("x.md", "x0"));
    request<sm::NoteSaved>(*ca, write_note("y.md", "y0"));
    request<sm::NotesSyncResult>(*ca, sync_notes(Direction::Both));
    auto first = request<sm::NotesSyncResult>(*cb, sync_notes(Direction::Both));
    EXPECT_FALSE(first.error) << *first.error;
    ASSERT_TRUE(wait_until([&] { return fs::exists(b->vault() / "y.md"); }));
    // Both sides' copies are older than the edits below (object times have whole seconds).
    age(a->vault());
    age(b->vault());

    auto x = request<sm::NoteContent>(*ca, read_note("x.md"));
    request<sm::NoteSaved>(*ca, write_note("x.md", "x edited on a", x.sha256));
    request<sm::NoteSaved>(*cb, write_note("y.md", "y edited on b"));
    for (auto* c : {ca.get(), cb.get(), ca.get()}) {
        auto r = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Both));
        EXPECT_FALSE(r.error) << *r.error;
    }
    for (auto* c : {ca.get(), cb.get()}) {
        EXPECT_EQ(request<sm::NoteContent>(*c, read_note("x.md")).content, "x edited on a");
        EXPECT_EQ(request<sm::NoteContent>(*c, read_note("y.md")).content, "y edited on b");
    }
}

// Names that hold what reads as an escape, beside the names those escapes stand for: each note
// keeps its own name and content through syncs both ways, and no other file appears.
TEST_F(NotesE2E, EveryNoteKeepsItsNameThroughSyncs) {
    without_signature_checks();  // "+" and non-ASCII names
    const std::map<std::string, std::string> notes = {
        {"100% done.md", "percent"},
        {"100%25 done.md", "escaped percent"},
        {"a+b c.md", "plus and space"},
        {"caf\xc3\xa9 na\xc3\xafve.md", "non-ASCII"},
        {"50%2525.md", "escaped twice"},
        {"x%2Fy.md", "escaped slash"},
        {"dir%20one/in %41.md", "escaped folder"},
        {"dir one/in A.md", "what the escapes stand for"},
    };
    // Names and contents; a long content (an instruction file) by its size, to keep a failure short.
    auto files_of = [](const fs::path& vault) {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(vault)) {
            if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
            auto content = read_file(e.path());
            if (content.size() > 40) content = std::to_string(content.size()) + " bytes";
            out[e.path().lexically_relative(vault).generic_string()] = content;
        }
        return out;
    };
    auto a = daemon();
    auto ca = a->connect();
    for (const auto& [name, content] : notes) request<sm::NoteSaved>(*ca, write_note(name, content));
    const auto written = files_of(a->vault());  // the notes and the vault's instruction files
    for (const auto& [name, content] : notes) ASSERT_EQ(written.at(name), content) << name;

    auto b = daemon();
    auto cb = b->connect();
    for (auto [c, d] : {std::pair{ca.get(), a.get()},
                        {ca.get(), a.get()},
                        {cb.get(), b.get()},
                        {cb.get(), b.get()},
                        {ca.get(), a.get()}}) {
        auto r = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Both));
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(files_of(d->vault()), written) << (d == a.get() ? "a" : "b");
    }
    // Each object reads back as one of the names, once.
    std::multiset<std::string> names;
    for (const auto& e : notes::build_notes_store(section(a->vault()))->list())
        if (auto rel = notes::decode_s3_key(e.key)) names.insert(rel->generic_string());
    std::multiset<std::string> expected;
    for (const auto& [name, content] : written) expected.insert(name);
    EXPECT_EQ(names, expected);
}

TEST_F(NotesE2E, ARemoteObjectNamedOutOfTheVaultIsNotWritten) {
    without_signature_checks();
    auto a = daemon();
    auto store = notes::build_notes_store(section(a->vault()));
    // A name of its own: the test never looks at a file someone else left in the parent folder.
    const std::string escaped = "escaped-" + bucket;
    store->put("../../" + escaped, "escape");
    store->put("inside.md", "fine");
    auto c = a->connect();
    auto r = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Pull));
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_EQ(read_file(a->vault() / "inside.md"), "fine");
    EXPECT_FALSE(fs::exists(a->dir.path() / escaped));
    EXPECT_FALSE(fs::exists(a->dir.path().parent_path() / escaped));
    EXPECT_NE(a->process->stderr_text().find("notes: skipping S3 key"), std::string::npos);
}

// Names up to the file system's limit are notes like any other: written, pushed and pulled. A key
// no file can be named after is reported and passed over; the keys after it still arrive.
TEST_F(NotesE2E, ALongNoteNameSyncsLikeAnyOther) {
    auto a = daemon();
    auto ca = a->connect();
    const std::string longest = std::string(252, 'M') + ".md";  // 255 bytes
    const std::string dropped = std::string(236, 'L') + ".md";
    auto saved = request<sm::NoteSaved>(*ca, write_note(longest, "longest name"));
    EXPECT_EQ(saved.path, longest);
    test::write_file(a->vault() / dropped, "dropped beside the daemon");
    auto pushed = request<sm::NotesSyncResult>(*ca, sync_notes(Direction::Both));
    EXPECT_FALSE(pushed.error) << *pushed.error;
    auto store = notes::build_notes_store(section(a->vault()));
    const std::string unstorable = std::string(300, 'X') + ".md";
    store->put(unstorable, "no file can have this name");
    store->put("zz-after.md", "sorts after them all");

    auto b = daemon();
    auto cb = b->connect();
    auto pulled = request<sm::NotesSyncResult>(*cb, sync_notes(Direction::Both));
    ASSERT_TRUE(pulled.error);
    EXPECT_TRUE(pulled.error->starts_with("pull skipped 1 key: " + unstorable + ": ")) << *pulled.error;
    EXPECT_TRUE(pulled.last_sync_unix);
    EXPECT_EQ(read_file(b->vault() / longest), "longest name");
    EXPECT_EQ(read_file(b->vault() / dropped), "dropped beside the daemon");
    EXPECT_EQ(read_file(b->vault() / "zz-after.md"), "sorts after them all");
    EXPECT_NE(b->process->stderr_text().find("notes: skipping S3 key that cannot be stored"), std::string::npos);
    for (const auto& e : fs::directory_iterator(b->vault()))
        EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path().filename();
    // Reported again, and still no stop, on the next pass.
    auto again = request<sm::NotesSyncResult>(*cb, sync_notes(Direction::Pull));
    ASSERT_TRUE(again.error);
    EXPECT_TRUE(again.error->starts_with("pull skipped 1 key: ")) << *again.error;
}

// The manifest's name is the daemon's own, and what the push never sends it never deletes: a
// dot file another tool keeps in the bucket stays there, and no key is written over the manifest.
TEST_F(NotesE2E, KeysNamedLikeTheVaultsOwnFilesAreLeftAlone) {
    auto a = daemon();
    auto ca = a->connect();
    request<sm::NoteSaved>(*ca, write_note("note.md", "a note"));
    auto first = request<sm::NotesSyncResult>(*ca, sync_notes(Direction::Both));
    EXPECT_FALSE(first.error) << *first.error;
    auto store = notes::build_notes_store(section(a->vault()));
    store->put(".other-tool.json", "{\"theirs\": true}");
    store->put("sub/.hidden.md", "hidden in a folder");
    store->put(".velk-sync.json", "not a manifest");
    auto keys = [&] {
        std::set<std::string> out;
        for (const auto& e : store->list()) out.insert(e.key);
        return out;
    };
    // A pull first, the objects newer than the manifest the last push wrote.
    age(a->vault());
    for (int pass = 0; pass < 3; ++pass) {
        auto r = request<sm::NotesSyncResult>(*ca, sync_notes(pass == 0 ? Direction::Pull : Direction::Both));
        EXPECT_EQ(r.error.value_or(""), "pull skipped 1 key: .velk-sync.json: the vault's own sync manifest")
            << "pass " << pass;
        EXPECT_TRUE(keys().contains(".other-tool.json")) << "pass " << pass;
        EXPECT_TRUE(keys().contains("sub/.hidden.md")) << "pass " << pass;
        EXPECT_TRUE(keys().contains(".velk-sync.json")) << "pass " << pass;
        const std::string manifest = read_file(a->vault() / ".velk-sync.json");
        EXPECT_NE(manifest.find("\"note.md\""), std::string::npos) << "pass " << pass << ": " << manifest;
        EXPECT_EQ(manifest.find("\".velk-sync.json\""), std::string::npos) << "pass " << pass << ": " << manifest;
    }
    EXPECT_EQ(store->get(".velk-sync.json"), "not a manifest");
    EXPECT_NE(a->process->stderr_text().find("notes: skipping S3 key that names the vault's own sync manifest"),
              std::string::npos);
}

// A one-way pull reads the bucket and nothing else: a key another tool wrote in the older escaped
// form, and such a key beside a newer copy under the real name, come as the notes they name, and
// every key stays as it was, also through a second pull. A two-way sync then puts the names right.
// Both pulls run well within the first background pass, which syncs both ways.
TEST_F(NotesE2E, AOneWayPullLeavesTheBucketAsItFindsIt) {
    without_signature_checks();  // names with "%"
    auto a = daemon();
    auto store = notes::build_notes_store(section(a->vault()));
    store->put("ext%41.md", "written by another tool");
    store->put("dup%41.md", "an older copy");
    store->put("dupA.md", "the copy under its real name");
    auto keys = [&] {
        std::set<std::string> out;
        for (const auto& e : store->list()) out.insert(e.key);
        return out;
    };
    const auto before = keys();
    auto c = a->connect();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pull " + std::to_string(pass + 1));
        auto r = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Pull));
        EXPECT_FALSE(r.error) << *r.error;
        EXPECT_EQ(keys(), before);
        EXPECT_EQ(read_file(a->vault() / "extA.md"), "written by another tool");
        EXPECT_EQ(read_file(a->vault() / "dupA.md"), "the copy under its real name");
    }
    auto both = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Both));
    EXPECT_FALSE(both.error) << *both.error;
    const auto after = keys();
    EXPECT_FALSE(after.contains("ext%41.md"));
    EXPECT_FALSE(after.contains("dup%41.md"));
    EXPECT_TRUE(after.contains("extA.md"));
    EXPECT_EQ(store->get("extA.md"), "written by another tool");
    EXPECT_EQ(store->get("dupA.md"), "the copy under its real name");
    EXPECT_EQ(read_file(a->vault() / "extA.md"), "written by another tool");
}

// A backslash is part of a name: the file is pushed under its own name and comes back as itself,
// on both daemons, with no folder made of the part before it.
TEST_F(NotesE2E, ABackslashInANameStaysABackslash) {
    without_signature_checks();
    auto a = daemon();
    auto ca = a->connect();
    request<sm::NoteList>(*ca, kListNotes);  // makes the vault
    test::write_file(a->vault() / "direct\\back.md", "one file");
    auto b = daemon();
    auto cb = b->connect();
    for (auto* c : {ca.get(), ca.get(), cb.get(), cb.get(), ca.get()}) {
        auto r = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Both));
        EXPECT_FALSE(r.error) << *r.error;
    }
    std::set<std::string> keys;
    for (const auto& e : notes::build_notes_store(section(a->vault()))->list()) keys.insert(e.key);
    EXPECT_TRUE(keys.contains("direct\\back.md"));
    EXPECT_FALSE(keys.contains("direct/back.md"));
    for (auto* d : {a.get(), b.get()}) {
        EXPECT_EQ(read_file(d->vault() / "direct\\back.md"), "one file");
        EXPECT_FALSE(fs::exists(d->vault() / "direct")) << (d == a.get() ? "a" : "b");
    }
}

// A backslash is part of a name for the requests too: a note so named, made beside the daemon (as
// a pull makes it) or written by a client, is listed, read and written under its own name, and no
// folder is made of the part before it. "/" alone separates.
TEST(NoteNames, ABackslashIsPartOfTheNotesOwnName) {
    Daemon d([](const fs::path& vault) {
        return "[notes]\nenabled = true\nlocal_dir = " + json_quoted(vault.string()) + "\n";
    });
    auto c = d.connect();
    request<sm::NoteList>(*c, kListNotes);  // makes the vault
    struct Case {
        std::string name;
        bool beside;  // made beside the daemon; else written by the client
    } cases[] = {
        {"back\\slash.md", true}, {"sub/in\\side.md", true},           {"\\leading.md", true},
        {"w\\x.md", false},       {"deep/two\\parts\\here.md", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string content = "note " + k.name;
        if (k.beside) {
            test::write_file(d.vault() / k.name, content);
        } else {
            auto saved = request<sm::NoteSaved>(*c, write_note(k.name, content));
            EXPECT_EQ(saved.path, k.name);
        }
        EXPECT_EQ(read_file(d.vault() / k.name), content);
        auto read = request<sm::NoteContent>(*c, read_note(k.name));
        EXPECT_EQ(read.path, k.name);
        EXPECT_EQ(read.content, content);
        // Written again under the name it is read by, the same file changes.
        auto again = request<sm::NoteSaved>(*c, write_note(k.name, content + " again", read.sha256));
        EXPECT_EQ(again.path, k.name);
        EXPECT_EQ(read_file(d.vault() / k.name), content + " again");
    }
    auto list = request<sm::NoteList>(*c, kListNotes);
    std::set<std::string> listed;
    for (const auto& e : list.entries) listed.insert(e.path);
    for (const auto& k : cases) EXPECT_TRUE(listed.contains(k.name)) << k.name << " in " << sent_text(list);
    for (const char* made_of_a_part : {"back", "w", "sub/in", "deep/two", "back/slash.md", "w/x.md"}) {
        EXPECT_FALSE(listed.contains(made_of_a_part)) << made_of_a_part;
        EXPECT_FALSE(fs::exists(d.vault() / made_of_a_part)) << made_of_a_part;
    }
}

// A vault in another account's folder is that account's to replace: with its link in the vault's
// place, to a directory only root may write, a pull writes the bucket's notes nowhere (root would
// have written them, whatever they hold, wherever the link led).
TEST_F(NotesE2E, APullNeverWritesThroughTheAccountsLinkInTheVaultsPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon must run as root";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    fs::path closed;
    auto a = std::make_unique<Daemon>([&](const fs::path& vault) {
        const fs::path theirs = vault.parent_path() / "theirs";
        closed = vault.parent_path() / "closed";
        fs::create_directories(theirs);
        fs::create_directories(closed);
        fs::permissions(closed, fs::perms::owner_all);
        EXPECT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        fs::create_symlink(closed, theirs / "vault");
        EXPECT_EQ(::lchown((theirs / "vault").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        return notes_section(theirs / "vault");
    });
    notes::build_notes_store(section(a->vault()))->put("cron.d/job", "* * * * * root true\n");
    auto c = a->connect();
    request<sm::NotesSyncResult>(*c, sync_notes(Direction::Pull));
    std::string written;
    for (const auto& e : fs::recursive_directory_iterator(closed)) written += e.path().string() + "\n";
    EXPECT_EQ(written, "");
}

// Without a manual sync: a note saved by a client and a file dropped into the vault both reach
// the bucket, and a note deleted by a client leaves it.
TEST_F(NotesE2E, ChangesReachTheBucketWithoutAManualSync) {
    auto a = daemon();
    auto store = notes::build_notes_store(section(a->vault()));
    auto keys = [&] {
        std::set<std::string> out;
        for (const auto& e : store->list()) out.insert(e.key);
        return out;
    };
    auto c = a->connect();
    request<sm::NoteSaved>(*c, write_note("saved.md", "from a client"));
    EXPECT_TRUE(wait_until([&] { return keys().contains("saved.md"); }, 60s));
    EXPECT_EQ(store->get("saved.md"), "from a client");

    test::write_file(a->vault() / "dropped" / "in.md", "written beside the daemon");
    EXPECT_TRUE(wait_until([&] { return keys().contains("dropped/in.md"); }, 60s));

    cm::DeleteNote removal;
    removal.path = "saved.md";
    removal.request_id = "d1";
    request<sm::NoteActionResult>(*c, removal);
    EXPECT_TRUE(wait_until([&] { return !keys().contains("saved.md"); }, 60s));
}

// An edit made beside the daemon reaches its clients as notes_changed, with or without a bucket.
TEST_F(NotesE2E, EditsBesideTheDaemonAreAnnounced) {
    Daemon a([](const fs::path& vault) {
        return cat({"[notes]\nenabled = true\nlocal_dir = ", json_quoted(vault.string()), "\n"});
    });
    auto c = a.connect();
    request<sm::NoteList>(*c, kListNotes);  // makes the vault
    ASSERT_TRUE(fs::is_directory(a.vault()));
    // The watcher looks at the settings every few seconds: edit until it has started.
    int n = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            test::write_file(a.vault() / ("outside-" + std::to_string(n++) + ".md"), "written beside the daemon");
            return c->next(wire::ServerMessage::Kind::NotesChanged, {}, 3s).has_value();
        },
        60s));
}

// The first background pass starts 20 s after the daemon. A manual sync sent while it runs waits
// for it and reports what it did itself (nothing: the background pass did it all); the one
// manifest then knows every pulled note, so a note deleted in the bucket later leaves the vault.
TEST_F(NotesE2E, AManualSyncWaitsForTheBackgroundPass) {
    without_signature_checks();
    {
        auto store = notes::build_notes_store(section(fs::path("/nonexistent")));
        for (int i = 0; i < 150; ++i) store->put("n" + std::to_string(i) + ".md", "note " + std::to_string(i));
        store->put("a%2Bb.md", "legacy");
    }
    const auto started = std::chrono::steady_clock::now();
    auto a = daemon();
    auto c = a->connect();
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(a->vault() / "n0.md") || fs::exists(a->vault() / "n149.md"); }, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20s);
    auto manual = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Both));
    EXPECT_FALSE(manual.error) << *manual.error;
    EXPECT_EQ(manual.pulled, 0u);
    EXPECT_EQ(manual.pushed, 0u);
    const std::string log = a->process->stderr_text();
    EXPECT_NE(log.find("notes: pulled changes from S3 changed=151"), std::string::npos) << log;
    const auto migrated = log.find("notes: migrated legacy encoded key to real name");
    EXPECT_NE(migrated, std::string::npos);
    EXPECT_EQ(log.find("notes: migrated legacy encoded key to real name", migrated + 1), std::string::npos);
    const std::string manifest = read_file(a->vault() / ".velk-sync.json");
    for (const std::string key : {"\"n0.md\"", "\"n149.md\"", "\"a+b.md\""})
        EXPECT_NE(manifest.find(key), std::string::npos) << key;

    // Applied by this pull, or by a background pass the pulled notes woke (the pull waits for it).
    notes::build_notes_store(section(a->vault()))->remove("n7.md");
    auto pull = request<sm::NotesSyncResult>(*c, sync_notes(Direction::Pull));
    EXPECT_FALSE(pull.error) << *pull.error;
    EXPECT_FALSE(fs::exists(a->vault() / "n7.md"));
    EXPECT_TRUE(fs::exists(a->vault() / "n8.md"));
}

// A stop while the first background pass pushes the vault's notes: the pass ends with the daemon,
// and nothing of it is logged as a failure of the bucket's.
TEST_F(NotesE2E, AStopDuringABackgroundPassLogsNoFailure) {
    auto a = daemon();
    for (int i = 0; i < 400; ++i)
        test::write_file(a->vault() / ("n" + std::to_string(i) + ".md"), "note " + std::to_string(i));
    auto store = notes::build_notes_store(section(a->vault()));
    std::size_t pushed = 0;
    ASSERT_TRUE(wait_until([&] { return (pushed = store->list().size()) > 0; }, 60s));
    ASSERT_LT(pushed, 400u) << "the pass was over before the stop";
    ASSERT_EQ(a->process->stop(), 0);
    const std::string log = a->process->stderr_text();
    EXPECT_NE(log.find("daemon stopped"), std::string::npos) << log;
    for (const std::string failed : {"notes: S3 push failed", "notes: S3 pull failed"})
        EXPECT_EQ(log.find(failed), std::string::npos) << log;
}

// `[notes] user` anchors the vault in that account's home, the name compared without ASCII case.
TEST(NotesVaultE2E, ANamedUsersHomeIsFoundWithoutRegardToCase) {
    const passwd* own = ::getpwuid(::geteuid());
    ASSERT_TRUE(own);
    std::string shouted = own->pw_name;
    for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Not enabled: nothing is made or watched there.
    Daemon d([&](const fs::path&) { return "[notes]\nenabled = false\nuser = " + json_quoted(shouted) + "\n"; });
    auto c = d.connect();
    auto settings = request<sm::NotesSettings>(*c, kGetNotesSettings);
    EXPECT_EQ(settings.settings.resolved_dir, (fs::path(own->pw_dir) / ".velk" / "notes").string());
}

TEST_F(NotesE2E, SearchFindsNotesByWord) {
    auto a = daemon();
    auto c = a->connect();
    request<sm::NoteSaved>(*c, write_note("a.md", "one\ntwo Plan three\nfour\n"));
    cm::SearchNotes search;
    search.query = "plan";
    search.request_id = "s1";
    auto r = request<sm::NoteSearchResults>(*c, search);
    EXPECT_EQ(r.request_id, "s1");
    const bool hit = std::any_of(r.hits.begin(), r.hits.end(), [](const wire::NoteSearchHit& h) {
        return h.path == "a.md" && h.line == 2 && h.column == 5 && h.line_text == "two Plan three" &&
               h.before == std::vector<std::string>{"one"} && h.after == std::vector<std::string>{"four"};
    });
    EXPECT_TRUE(hit) << sent_text(r);
}

TEST_F(NotesE2E, SettingsAndConnectionTest) {
    Daemon d;
    auto c = d.connect();
    auto none = request<sm::NoteError>(*c, read_note("x.md"));
    EXPECT_EQ(none.message, "notes vault is not configured on this node (add a [notes] section to config.toml)");
    EXPECT_EQ(none.path, "x.md");
    auto settings = request<sm::NotesSettings>(*c, kGetNotesSettings);
    EXPECT_FALSE(settings.settings.configured);
    auto test = request<sm::NotesS3TestResult>(*c, kTestNotesS3);
    EXPECT_EQ(test.message, "no [notes] section configured on this node");

    auto set = [&](const std::string& endpoint, const std::string& secret) {
        cm::SetNotesSettings m;
        m.enabled = true;
        m.local_dir = d.vault().string();
        m.bucket = bucket;
        m.endpoint = endpoint;
        m.region = "";
        m.access_key = server->access_key();
        m.secret_key = secret;
        m.sync_interval_secs = 5;
        return request<sm::NotesSettings>(*c, m);
    };
    auto saved = set(server->endpoint(), server->secret_key());
    EXPECT_TRUE(saved.settings.configured);
    EXPECT_TRUE(saved.settings.secret_key_set);
    EXPECT_EQ(saved.settings.sync_interval_secs, 60u);
    EXPECT_EQ(sent_text(saved).find(server->secret_key()), std::string::npos) << "the secret left the node";
    EXPECT_NE(read_file(d.process->config_path()).find("[notes]"), std::string::npos);

    auto ok = request<sm::NotesS3TestResult>(*c, kTestNotesS3);
    EXPECT_TRUE(ok.ok) << ok.message;
    EXPECT_TRUE(ok.message.starts_with("Connected. Bucket has ")) << ok.message;

    set(server->endpoint(), "not-the-secret");
    auto wrong = request<sm::NotesS3TestResult>(*c, kTestNotesS3);
    EXPECT_FALSE(wrong.ok);
    EXPECT_TRUE(wrong.message.starts_with("S3 list failed: ")) << wrong.message;
    EXPECT_NE(wrong.message.find("SignatureDoesNotMatch"), std::string::npos) << wrong.message;

    set("http://127.0.0.1:" + std::to_string(free_loopback_port()), server->secret_key());
    auto unreachable = request<sm::NotesS3TestResult>(*c, kTestNotesS3);
    EXPECT_FALSE(unreachable.ok);
    EXPECT_TRUE(unreachable.message.starts_with("S3 list failed: error sending request for url"))
        << unreachable.message;
    EXPECT_EQ(d.process->stderr_text().find("not-the-secret"), std::string::npos) << "the secret was logged";
}

}  // namespace
}  // namespace velk::test
