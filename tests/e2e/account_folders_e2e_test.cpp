// The daemon runs as root and acts for its operator in folders another local account controls: a
// home the file browser shows, a session that runs as that account. What the account does there
// itself (a link planted, a session's token saving file after file) borrows none of root's rights.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

#include "daemon/rpc/scoped_writes.hpp"
#include "daemon/sessions/session_files.hpp"
#include "e2e/cluster_steps.hpp"
#include "e2e/other_account_fixture.hpp"

namespace velk::test::accounts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

cm::FsWriteText overwrite(const fs::path& path) {
    cm::FsWriteText m;
    m.path = path.string();
    m.content = "overwritten";
    return m;
}

TEST_F(OtherAccount, FileBrowserActionsNeverFollowTheAccountsLinks) {
    const fs::path docs = home_ / "m" / "docs";
    as_account("mkdir " + (home_ / "m").string() + " && ln -s " + root_only_.string() + " " + docs.string() +
               " && echo mine > " + (home_ / "mine.txt").string());
    const fs::path mine = home_ / "mine.txt";
    const std::string refused = "a symbolic link on the path was not followed";
    const std::vector<wire::ClientMessage> requests = {
        cm::FsDelete{(docs / "secret").string(), "d", std::nullopt},
        cm::FsMove{mine.string(), (docs / "moved").string(), "m", std::nullopt},
        cm::FsCopy{mine.string(), (docs / "copied").string(), "c", std::nullopt},
        cm::FsCreateFile{(docs / "new").string(), "f", std::nullopt},
        cm::FsCreateDir{(docs / "newdir").string(), "g", std::nullopt},
        cm::FsUpload{(docs / "up").string(), bytes_of("x"), "u", std::nullopt},
        overwrite(docs / "secret"),
    };
    for (const auto& request : requests) {
        auto reply = ask(request, kFsReplies);
        EXPECT_NE(error_text(reply).find(refused), std::string::npos)
            << wire::serialize_client_message(request) << " -> " << error_text(reply);
    }
    expect_root_only_untouched();
    EXPECT_EQ(read_file(mine), "mine\n");

    // The link itself, as the last name, is acted on as before: removed, its target kept.
    auto removed = ask(cm::FsDelete{docs.string(), "l", std::nullopt}, kFsReplies);
    EXPECT_TRUE(removed.get_if<sm::FsActionResult>()) << error_text(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(docs)));
    expect_root_only_untouched();

    // The daemon's own links lead where they did.
    fs::create_directory_symlink(root_only_, dir.path() / "roots-link");
    auto made = ask(cm::FsCreateFile{(dir.path() / "roots-link" / "made").string(), "r", std::nullopt}, kFsReplies);
    EXPECT_TRUE(made.get_if<sm::FsActionResult>()) << error_text(made);
    EXPECT_TRUE(fs::exists(root_only_ / "made"));
}

// The directory picker's create_directory reaches its folders as the file requests do: another
// account's link on the way, or in place of a folder it would make, is refused alike, where the
// daemon's own links and a chain of missing folders are made as before.
TEST_F(OtherAccount, CreateDirectoryFollowsNoLinkOfTheAccountsAsTheFileRequestsDo) {
    as_account("ln -s " + root_only_.string() + " " + (home_ / "LD").string() + " && ln -s " +
               (root_only_ / "later").string() + " " + (home_ / "dangling").string());
    const std::string refused = "failed to create directory: a symbolic link on the path was not followed";
    for (const fs::path& path : {home_ / "LD" / "probe", home_ / "LD" / "a" / "b", home_ / "LD",
                                 home_ / "dangling" / "x", home_ / "dangling"}) {
        auto reply = ask(cm::CreateDirectory{path.string()}, {K::DirectoryCreated, K::Error});
        EXPECT_EQ(error_text(reply), refused) << path;
        auto same = ask(cm::FsCreateDir{path.string(), "g", std::nullopt}, kFsReplies);
        EXPECT_NE(error_text(same), "") << path << ": fs_create_dir let it through";
    }
    expect_root_only_untouched();
    EXPECT_FALSE(fs::exists(root_only_ / "later"));

    fs::create_directory_symlink(root_only_, dir.path() / "roots-link");
    for (const fs::path& path : {dir.path() / "roots-link" / "made", home_ / "new" / "deeper"}) {
        auto made = ask(cm::CreateDirectory{path.string()}, {K::DirectoryCreated, K::Error});
        ASSERT_TRUE(made.get_if<sm::DirectoryCreated>()) << path << ": " << error_text(made);
        EXPECT_EQ(made.get_if<sm::DirectoryCreated>()->path, fs::canonical(path).string());
    }
    EXPECT_TRUE(fs::is_directory(root_only_ / "made"));
}

// A copy's source is reached as a write's target is, its last name too; and a copy is no more
// open than what it copies, so the operator's closed folder stays closed in the account's home.
TEST_F(OtherAccount, ACopyNeverFollowsTheAccountsLinkNorOpensWhatItCopies) {
    as_account("ln -s " + root_only_.string() + " " + (home_ / "dl").string() + " && ln -s " +
               (root_only_ / "secret").string() + " " + (home_ / "dlf").string());
    for (const char* link : {"dl", "dlf"}) {
        auto reply = ask(
            cm::FsCopy{(home_ / link).string(), (home_ / (std::string(link) + "-copy")).string(), "c", std::nullopt},
            kFsReplies);
        EXPECT_EQ(error_text(reply), "source unavailable: a symbolic link on the path was not followed") << link;
        EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / (std::string(link) + "-copy")))) << link;
    }
    expect_root_only_untouched();

    const fs::path mine = dir.path() / "mine";
    fs::create_directories(mine / "inner");
    write_file(mine / "open.txt", "readable by all");
    write_file(mine / "inner" / "deep.txt", "readable by all");
    fs::permissions(mine / "open.txt",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(mine / "inner" / "deep.txt",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(mine / "inner", fs::perms::owner_all);
    fs::permissions(mine, fs::perms::owner_all);
    // Through a link of root's, which is followed as before.
    fs::create_directory_symlink(mine, dir.path() / "mine-link");
    const fs::path copy = home_ / "copy-of-mine";
    auto copied = ask(cm::FsCopy{(dir.path() / "mine-link").string(), copy.string(), "m", std::nullopt}, kFsReplies);
    ASSERT_TRUE(copied.get_if<sm::FsActionResult>()) << error_text(copied);
    EXPECT_EQ(read_file(copy / "inner" / "deep.txt"), "readable by all");
    for (const auto& [path, mode] : std::vector<std::pair<fs::path, fs::perms>>{
             {copy, fs::perms::owner_all},
             {copy / "inner", fs::perms::owner_all},
             {copy / "open.txt",
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
             {copy / "inner" / "deep.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read}})
        EXPECT_EQ(fs::symlink_status(path).permissions(), mode) << path;
    for (const auto& file : {copy / "open.txt", copy / "inner" / "deep.txt"})
        EXPECT_NE(account_->shell("cat " + file.string() + " >/dev/null 2>&1"), 0) << "the account read " << file;
}

TEST_F(OtherAccount, ASessionsTokenSavesNoMoreThanTheSessionMayHold) {
    const Uuid session = start_their_shell("theirs");
    ASSERT_FALSE(session.is_nil());
    const std::string id = session.to_string();
    type_into(*client_, session, "echo \"tok=[$VELK_TOKEN]\"\r");
    std::string seen;
    std::smatch token;
    ASSERT_TRUE(output_shows(session, "tok=\\[([0-9a-f]{64})\\]", seen, token)) << seen;

    // The account's own client, with the token its session holds.
    TypedClient theirs(daemon->port(), Scripted{});
    ASSERT_TRUE(theirs.auth(cm::Auth{token[1].str()}));
    std::uint64_t stored = 0;
    auto save_with = [&](TypedClient& c, std::size_t bytes) {
        auto reply = ask(c, cm::SaveSessionFile{session, "s", "f.bin", bytes_of(std::string(bytes, 'x'))},
                         {K::SessionFileSaved, K::SessionFileError, K::Error});
        if (reply.get_if<sm::SessionFileSaved>()) stored += bytes;
        return error_text(reply);
    };
    auto save = [&](std::size_t bytes) { return save_with(theirs, bytes); };
    constexpr std::size_t kBig = sessions::kMaxAttachmentBytes;
    const std::size_t small = sessions::kMaxSessionAttachments - sessions::kMaxSessionAttachmentBytes / kBig;
    for (std::size_t i = 0; i < small; ++i) ASSERT_EQ(save(1), "") << i;
    // The session token's writes meet their budget long before the session's room for bytes.
    while (stored + kBig <= rpc::kScopedBytesPerWindow) ASSERT_EQ(save(kBig), "");
    EXPECT_EQ(save(kBig), "too many writes from session tokens of session " + id + ": at most " +
                              std::to_string(rpc::kScopedWritesPerWindow) + " requests or " +
                              std::to_string(rpc::kScopedBytesPerWindow) + " bytes in 10 minutes");
    // The operator's token has no such budget, and meets the room the session has.
    while (stored + kBig <= sessions::kMaxSessionAttachmentBytes) ASSERT_EQ(save_with(*client_, kBig), "");
    EXPECT_EQ(save_with(*client_, kBig), "attachment refused: session attachments would take " +
                                             std::to_string(stored + kBig) + " bytes (at most " +
                                             std::to_string(sessions::kMaxSessionAttachmentBytes) + ")");
    // Room for bytes, none for files.
    // The session runs as the account: its files are in the account's home.
    const fs::path folder = home_ / "velk-attachments" / id;
    while (names_in(folder).size() < sessions::kMaxSessionAttachments) ASSERT_EQ(save(1), "");
    EXPECT_EQ(save(1), "attachment refused: session already holds " + std::to_string(sessions::kMaxSessionAttachments) +
                           " files (at most " + std::to_string(sessions::kMaxSessionAttachments) + ")");

    std::uint64_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(folder)) on_disk += e.file_size();
    EXPECT_EQ(on_disk, stored);
    EXPECT_LE(on_disk, sessions::kMaxSessionAttachmentBytes);
}

// A file the operator saves for a session run as the account is handed to that session's
// program: it lies in the account's home, the account's alone (a folder of mode 0700, a file of
// 0600), and what the account put in its place beforehand (a link to root's folder, a link in
// place of the folder) leads the daemon's write nowhere.
TEST_F(OtherAccount, AFileSavedForARunAsSessionIsTheAccountsAlone) {
    const Uuid session = start_their_shell("files");
    ASSERT_FALSE(session.is_nil());
    const std::string id = session.to_string();
    const fs::path folder = home_ / "velk-attachments" / id;
    as_account("mkdir -p " + folder.string() + " && chmod 755 " + folder.string() + " && ln -s " +
               (root_only_ / "planted").string() + " " + (folder / "f.txt").string());
    auto save = [&](const Uuid& to, const std::string& name) {
        return ask(cm::SaveSessionFile{to, "s", name, bytes_of("from the operator")},
                   {K::SessionFileSaved, K::SessionFileError, K::Error});
    };
    const auto saved = save(session, "f.txt");
    const auto* ok = saved.get_if<sm::SessionFileSaved>();
    ASSERT_TRUE(ok) << error_text(saved);
    EXPECT_EQ(ok->path, (folder / "f-2.txt").string());
    EXPECT_FALSE(fs::exists(root_only_ / "planted"));
    for (const auto& [path, mode] :
         {std::pair{folder, 0700u}, std::pair{folder.parent_path(), 0700u}, std::pair{fs::path(ok->path), 0600u}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, account_->uid()) << path;
        EXPECT_EQ(st.st_mode & 07777, mode) << path;
    }
    // The session's program reads it by the path it was given.
    type_into(*client_, session, "echo \"got[$(cat '" + ok->path + "')]\"\r");
    std::string seen;
    std::smatch found;
    ASSERT_TRUE(output_shows(session, "got\\[(from the operator)\\]", seen, found)) << seen;

    // A link in place of another session's folder: refused, and root's folder gets nothing.
    const Uuid other = start_their_shell("files2");
    ASSERT_FALSE(other.is_nil());
    as_account("ln -s " + root_only_.string() + " " + (folder.parent_path() / other.to_string()).string());
    const auto refused = save(other, "g.txt");
    EXPECT_TRUE(refused.get_if<sm::SessionFileError>()) << error_text(refused);
    EXPECT_FALSE(fs::exists(root_only_ / "g.txt"));
    EXPECT_EQ(names_in(root_only_), std::set<std::string>{"secret"});
}

// A terminal run as the account is the account's, as a login makes it: a program that opens it
// by its name (gpg's pinentry, script, tmux) reads what is typed. Once the session has ended it
// is root's again, or gone, even while a program of the account still holds it.
TEST_F(OtherAccount, ARunAsTerminalBelongsToItsAccountWhileItsSessionRuns) {
    const Uuid session = start_their_shell("by-name");
    ASSERT_FALSE(session.is_nil());
    std::string seen;
    std::smatch found;
    auto wait_for = [&](const std::string& pattern) { return output_shows(session, pattern, seen, found); };
    type_into(*client_, session, "t=$(tty); echo \"on[$t]\"; IFS= read -r k < \"$t\"; echo \"got[$k]\"\r");
    ASSERT_TRUE(wait_for("on\\[(/dev/pts/[0-9]+)\\]")) << seen;
    const fs::path terminal = found[1].str();
    type_into(*client_, session, "typed\r");
    ASSERT_TRUE(wait_for("got\\[([^$\\]]*)\\]")) << seen;  // not the echo of the line typed
    EXPECT_EQ(found[1].str(), "typed") << seen;

    struct stat st {};
    ASSERT_EQ(::stat(terminal.c_str(), &st), 0) << terminal;
    EXPECT_EQ(st.st_uid, account_->uid());
    const group* tty = ::getgrnam("tty");
    EXPECT_EQ(st.st_gid, tty ? tty->gr_gid : account_->gid());
    EXPECT_EQ(st.st_mode & 07777, tty ? 0620u : 0600u);

    // A program of the account keeps the terminal open past the session's end.
    type_into(*client_, session, "sleep 120 < \"$t\" > /dev/null 2>&1 & echo \"held[$!]\"\r");
    ASSERT_TRUE(wait_for("held\\[([0-9]+)\\]")) << seen;
    const pid_t holder = std::stoi(found[1].str());
    type_into(*client_, session, "exit\r");
    const bool ended = wait_until(
        [&] {
            client_->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
            auto list = client_->next<sm::SessionList>({}, 30s);
            return list && std::none_of(list->sessions.begin(), list->sessions.end(),
                                        [&](const wire::SessionInfo& s) { return s.id == session; });
        },
        60s);
    EXPECT_TRUE(ended);
    // Root's again, or gone by its name: the daemon lets go of its end with the session, and a
    // terminal whose master is closed has no name left (a new one may take the name, root's).
    bool gone = false;
    const bool given_back = wait_until(
        [&] {
            if (::stat(terminal.c_str(), &st) != 0) return gone = errno == ENOENT;
            return st.st_uid == 0;
        },
        30s);
    ::kill(holder, SIGKILL);
    EXPECT_TRUE(given_back) << "the terminal was not root's again: owner " << st.st_uid;
    if (!gone) EXPECT_EQ(st.st_mode & 0077, 0u);
}

// Masters of terminals the process holds.
std::size_t open_masters(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(it->path(), link_ec).string();
        if (target == "/dev/ptmx" || target == "/dev/pts/ptmx") ++n;
    }
    return n;
}

// A program of the account that leaves a session of its own behind, holding the terminal, and
// the session killed: the daemon lets go of its end of the terminal all the same (one a run of a
// recurring task would otherwise keep, each).
TEST_F(OtherAccount, AKilledRunAsSessionsTerminalIsLetGoThoughTheAccountHoldsIt) {
    const std::size_t before = open_masters(daemon->pid());
    const Uuid session = start_their_shell("held");
    ASSERT_FALSE(session.is_nil());
    std::string seen;
    std::smatch found;
    type_into(*client_, session, "(setsid sleep 300 & echo \"held[$!]\")\r");
    ASSERT_TRUE(output_shows(session, "held\\[([0-9]+)\\]", seen, found)) << seen;
    const pid_t holder = std::stoi(found[1].str());
    EXPECT_EQ(open_masters(daemon->pid()), before + 1);

    client_->send(cm::KillSession{session});
    const bool ended = wait_until(
        [&] {
            client_->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
            auto list = client_->next<sm::SessionList>({}, 30s);
            return list && std::none_of(list->sessions.begin(), list->sessions.end(),
                                        [&](const wire::SessionInfo& s) { return s.id == session; });
        },
        60s);
    EXPECT_TRUE(ended);
    const bool let_go = wait_until([&] { return open_masters(daemon->pid()) == before; }, 60s);
    const bool still_held = ::kill(holder, 0) == 0;
    ::kill(holder, SIGKILL);
    EXPECT_TRUE(still_held) << "the account's program was to outlive its session";
    EXPECT_TRUE(let_go) << open_masters(daemon->pid()) << " terminals open, " << before << " before";
}

}  // namespace
}  // namespace velk::test::accounts
