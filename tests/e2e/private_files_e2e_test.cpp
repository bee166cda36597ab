// What the daemon keeps of itself on disk (its configuration, its data directory with the log and
// the database, the audit log) is the daemon's alone, as root beside a real second account: a
// file or folder that account owns, can write or links to is refused with one clear line, and an
// installation an older run left open is closed at the start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace private_files_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;

// Steps on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". The tests use it to demand that a log line appears exactly once, or not at all.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A snapshot of one directory entry, taken before the daemon starts and compared as a whole
// afterwards. Owner, mode and contents must all match, so a file that was only given another mode
// or owner also counts as changed.
struct Entry {
    uid_t uid = 0;
    mode_t mode = 0;
    std::string contents;
    bool operator==(const Entry&) const = default;
};
// Lets a failed comparison print both snapshots readably. The mode is written in octal and the
// stream is put back to decimal, or later numbers on the same stream would come out in octal.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "uid " << e.uid << " mode 0" << std::oct << e.mode << std::dec << " \"" << e.contents << "\"";
}
// Describes the entry itself: for a link, the link's own owner and mode with empty contents, never
// its target's. A test that cares about the target has to take a second snapshot of it.
Entry entry_of(const fs::path& p) {
    struct stat st {};
    // A missing entry has a value of its own, so "was absent and still is" compares equal, while a
    // file created in between shows up as a difference.
    if (::lstat(p.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0, "<missing>"};
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a folder set
    // to 01777 is recorded as 01777 and not 0777.
    return {st.st_uid, st.st_mode & 07777, S_ISREG(st.st_mode) ? read_file(p) : std::string()};
}

::testing::AssertionResult private_to_owner(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << " is missing";
    // Passes when group and others have no bit at all: 0600 & 077 is 0, while 0644 & 077 leaves
    // 044 and fails. Who owns the entry is not looked at, so a caller that cares compares the uid
    // as well.
    if ((st.st_mode & 077) != 0)
        return ::testing::AssertionFailure() << p << " has mode 0" << std::oct << (st.st_mode & 07777);
    return ::testing::AssertionSuccess();
}

// Adds a real second account to the daemon fixture. The helpers that hand entries over are public
// because the parameter lambdas, which are not members, call them through a reference to the
// fixture.
class WithAccount : public DaemonTest {
public:
    // Gives the entry itself (a link stays a link) to the account.
    void give(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), account_->uid(), account_->gid()), 0) << p; }
    gid_t group() const { return account_->gid(); }

protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("pf", why);
        // Without the account nothing here can be tested, so the test is skipped and not failed.
        // TearDown still runs after a skip and has to cope with an empty account_.
        if (!account_) GTEST_SKIP() << why;
    }
    // The daemon is dropped before the account, so the account is still there for as long as a
    // daemon of the test may be running.
    void TearDown() override {
        DaemonTest::TearDown();
        daemon.reset();
        account_.reset();
    }
    // Logs in once: an audit event.
    void log_in() {
        // A failed assertion here leaves only this helper: the test that called it is marked
        // failed but runs on.
        TypedClient c(daemon->port(), Scripted{});
        auto accepted = c.auth(cm::Auth{kTestToken});
        ASSERT_TRUE(accepted && accepted->success);
    }

    // Empty when the account could not be made, which is why the parameterised tests check it
    // before they use it.
    std::unique_ptr<LocalAccount> account_;
};

// ---- the audit log

struct AuditPlace {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters and digits only.
    std::string name;
    // Prepares the folder `at` (under the test's directory, root's) for the log "audit.jsonl";
    // `outside` is a file of root's that must stay as it is.
    std::function<void(WithAccount&, const fs::path& at, const fs::path& outside)> arrange;
    // Chooses which half of the test applies; when true, the refusal text is not looked at.
    bool opened = false;
    std::string refusal;  // a part of the one line that refuses it; "<at>" stands for the folder
};
// Makes the test framework show a parameter by its name; a struct holding a function has no useful
// printed form otherwise.
void PrintTo(const AuditPlace& p, std::ostream* os) { *os << p.name; }

class AuditLogPlaces : public WithAccount, public ::testing::WithParamInterface<AuditPlace> {};

// Arranges the folder, takes snapshots, starts the daemon and logs in once. Either the log is
// opened and holds that login, or it is refused with one line and both the log's path and root's
// file outside are as before.
TEST_P(AuditLogPlaces, OpensOnlyWhereNoOtherAccountCanChangeOrReadIt) {
    if (!account_) return;
    const AuditPlace& place = GetParam();
    const fs::path at = dir.path() / "audit";
    const fs::path log = at / "audit.jsonl";
    const fs::path outside = dir.path() / "root-only";
    write_file(outside, "root's own\n");
    // Sets the mode explicitly so that the test does not depend on the umask it runs under.
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    place.arrange(*this, at, outside);
    // Taken after the arrangement and before the start, so any difference found later is the
    // daemon's doing. Where a link was planted, log_before describes the link.
    const Entry outside_before = entry_of(outside), log_before = entry_of(log);

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\naudit_log_path = " + toml_quoted(log.string()) + "\n";
    start_daemon(options);
    // The login must succeed in the refused cases too: a daemon that cannot open its audit log
    // still starts and serves clients.
    log_in();
    // Read once, without waiting, so the line about the audit log has to be out by the time a
    // login is answered.
    const std::string err = daemon->stderr_text();

    EXPECT_EQ(entry_of(outside), outside_before);
    if (place.opened) {
        EXPECT_EQ(count_of(err, "audit log opened"), 1u) << err;
        // The event may reach the file a little after the client has its reply, hence the wait.
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("\"event\":\"auth_success\"") != std::string::npos; }));
        EXPECT_TRUE(private_to_owner(log));
        EXPECT_EQ(entry_of(log).uid, 0u);
        return;
    }
    EXPECT_EQ(count_of(err, "audit log opened"), 0u) << err;
    EXPECT_EQ(count_of(err, "failed to open audit log file"), 1u) << err;
    std::string refusal = place.refusal;
    // Puts the real folder in place of the four characters of the mark: with the folder /t/audit,
    // "<at> can be changed by its owner" becomes "/t/audit can be changed by its owner". A refusal
    // without the mark is searched for as it stands.
    if (auto p = refusal.find("<at>"); p != std::string::npos) refusal.replace(p, 4, at.string());
    EXPECT_NE(err.find(refusal), std::string::npos) << err;
    // Nothing was made there, written through a link or appended to the account's file.
    EXPECT_EQ(entry_of(log), log_before);
}

// The first place arranges nothing: the folder does not exist and the daemon has to make it. Each
// of the others spoils one thing, so the expected refusal can be tied to a single cause.
INSTANTIATE_TEST_SUITE_P(
    Places, AuditLogPlaces,
    ::testing::Values(AuditPlace{"RootsOwnFolderMadeForIt", [](WithAccount&, const fs::path&, const fs::path&) {}, true,
                                 ""},
                      AuditPlace{"AFolderTheAccountsGroupMayWrite",
                                 [](WithAccount& t, const fs::path& at, const fs::path&) {
                                     fs::create_directories(at);
                                     ASSERT_EQ(::chown(at.c_str(), 0, t.group()), 0);
                                     // Root stays the owner, and only the group's write bit opens
                                     // the folder. The mode is set after creation because the
                                     // umask could have removed that bit.
                                     ASSERT_EQ(::chmod(at.c_str(), 0775), 0);
                                 },
                                 false, "<at> can be changed by the members of group"},
                      AuditPlace{"TheAccountsFolder",
                                 [](WithAccount& t, const fs::path& at, const fs::path&) {
                                     fs::create_directories(at);
                                     t.give(at);
                                 },
                                 false, "<at> can be changed by its owner"},
                      // As /tmp: anyone may put an entry there, and its link was planted before the start.
                      AuditPlace{"ALinkPlantedInAFolderEveryAccountMayWrite",
                                 [](WithAccount& t, const fs::path& at, const fs::path& outside) {
                                     fs::create_directories(at);
                                     // The sticky bit keeps accounts from removing each other's
                                     // entries but not from adding new ones, so the folder must
                                     // still be refused.
                                     ASSERT_EQ(::chmod(at.c_str(), 01777), 0);
                                     fs::create_symlink(outside, at / "audit.jsonl");
                                     t.give(at / "audit.jsonl");
                                 },
                                 false, "<at> can be changed by every account"},
                      AuditPlace{"TheAccountsFileInRootsFolder",
                                 [](WithAccount& t, const fs::path& at, const fs::path&) {
                                     fs::create_directories(at);
                                     // The file starts with contents, so a line appended by the
                                     // daemon would show in the comparison of snapshots.
                                     write_file(at / "audit.jsonl", "theirs\n");
                                     ASSERT_EQ(::chmod((at / "audit.jsonl").c_str(), 0644), 0);
                                     t.give(at / "audit.jsonl");
                                 },
                                 false, "the file can be read and changed by its owner"},
                      AuditPlace{"ALinkOfRootsInRootsFolder",
                                 [](WithAccount&, const fs::path& at, const fs::path& outside) {
                                     fs::create_directories(at);
                                     // The link stays root's own and the folder is root's too: for
                                     // the audit log a link is refused whoever made it.
                                     fs::create_symlink(outside, at / "audit.jsonl");
                                 },
                                 false, "a symbolic link on the path was not followed"}),
    [](const ::testing::TestParamInfo<AuditPlace>& info) { return info.param.name; });

// ---- config.toml

struct ConfigShape {
    std::string name;
    // Makes `config` (the path --config names) from `text`; `elsewhere` is a folder for a target.
    std::function<void(WithAccount&, const fs::path& config, const fs::path& elsewhere, const std::string& text)>
        arrange;
    // Any value other than "config" selects the target.
    std::string entry;  // the entry the refusal names: "config" or "target"
};
void PrintTo(const ConfigShape& s, std::ostream* os) { *os << s.name; }

class ForeignConfig : public WithAccount, public ::testing::WithParamInterface<ConfigShape> {};

// Unlike a refused audit log, a refused configuration ends the start: the daemon must exit with
// status 1, name the offending entry and its owner, and leave everything as it found it.
TEST_P(ForeignConfig, IsRefusedAndLeftAsItWas) {
    if (!account_) return;
    const ConfigShape& shape = GetParam();
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path installation = dir.path() / "install";
    // Both folders are created by the test as root, so the only thing wrong is the owner of the
    // file or link inside.
    fs::create_directories(installation);
    const fs::path config = installation / "config.toml";
    const fs::path target = elsewhere / "config.toml";
    // Settings without a token, so a daemon that accepted the file would have a reason to write to
    // it.
    const std::string text = "bind = \"127.0.0.1\"\nport = " + std::to_string(free_loopback_port()) +
                             "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n";
    shape.arrange(*this, config, elsewhere, text);
    // When the shape makes no target this records a missing file, and the later comparison then
    // proves that none was created.
    const Entry config_before = entry_of(config), target_before = entry_of(target);

    VelkdProcess::Options options;
    // The daemon must meet the arranged file, so the fixture is told not to write a configuration
    // of its own.
    options.write_config = false;
    VelkdProcess p(installation, options);
    const auto refused = start_refused(p);
    EXPECT_EQ(refused.status, 1);
    // The message names the path it was given first and then the entry at fault. For root's link
    // these differ: the link is named as the configuration, the file it leads to as what the
    // account can change.
    const fs::path& entry = shape.entry == "config" ? config : target;
    EXPECT_NE(refused.err.find("config file " + config.string() + " is not used: " + entry.string() +
                               " can be changed by its owner " + account_->name()),
              std::string::npos)
        << refused.err;
    // No token was written into it, its mode and owner are as they were.
    EXPECT_EQ(entry_of(config), config_before);
    EXPECT_EQ(entry_of(target), target_before);
    // The refusal has to come before the database is created.
    EXPECT_FALSE(fs::exists(installation / "data" / "data.sqlite3"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ForeignConfig,
    ::testing::Values(
        ConfigShape{"TheAccountsFile",
                    [](WithAccount& t, const fs::path& config, const fs::path&, const std::string& text) {
                        write_file(config, text);
                        ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
                        t.give(config);
                    },
                    "config"},
        ConfigShape{"TheAccountsLinkToAFileOfRoots",
                    [](WithAccount& t, const fs::path& config, const fs::path& elsewhere, const std::string& text) {
                        write_file(elsewhere / "config.toml", text);
                        // The target alone would be acceptable, being root's and private, so the
                        // refusal can only come from the owner of the link.
                        ASSERT_EQ(::chmod((elsewhere / "config.toml").c_str(), 0600), 0);
                        fs::create_symlink(elsewhere / "config.toml", config);
                        t.give(config);
                    },
                    "config"},
        ConfigShape{"RootsLinkToTheAccountsFile",
                    [](WithAccount& t, const fs::path& config, const fs::path& elsewhere, const std::string& text) {
                        write_file(elsewhere / "config.toml", text);
                        ASSERT_EQ(::chmod((elsewhere / "config.toml").c_str(), 0600), 0);
                        // Only the target is given away; the link made next remains root's. It
                        // shows that checking the link alone is not enough.
                        t.give(elsewhere / "config.toml");
                        fs::create_symlink(elsewhere / "config.toml", config);
                    },
                    "target"}),
    [](const ::testing::TestParamInfo<ConfigShape>& info) { return info.param.name; });

// ---- the data directory

class OpenDataDirectory : public DaemonTest {};

// A first run creates the real files, which are then opened up while the daemon is stopped; the
// second run must close them, and the third must find nothing left to do.
TEST_F(OpenDataDirectory, IsMadeTheDaemonsAloneAtTheStart) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    ASSERT_TRUE(daemon->stop());
    // As an older run, or an operator's copy with the usual umask, left it.
    const fs::path data = daemon->data_dir();
    write_file(data / "velkd.log.1", "an older log\n");
    // The chmod calls below also prove that the first run left a log and a database, since they
    // fail on a missing file.
    const std::vector<fs::path> files{data / "velkd.log", data / "velkd.log.1", data / "data.sqlite3"};
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    for (const auto& f : files) ASSERT_EQ(::chmod(f.c_str(), 0644), 0) << f;

    restart_daemon();
    EXPECT_TRUE(private_to_owner(data));
    for (const auto& f : files) EXPECT_TRUE(private_to_owner(f));
    const std::string err = daemon->stderr_text();
    EXPECT_EQ(count_of(err, "data directory was open to other accounts - made private to its owner"), 1u) << err;
    EXPECT_NE(err.find("old_mode=0755 mode=0700"), std::string::npos) << err;
    // Only the two logs must be named in the output; for the database the mode checked above is
    // enough.
    for (const char* name : {"velkd.log", "velkd.log.1"})
        EXPECT_NE(err.find((data / name).string()), std::string::npos) << name << "\n" << err;
    EXPECT_NE(err.find("old_mode=0644 mode=0600"), std::string::npos) << err;

    // Once private it stays so, and nothing is said of it again.
    ASSERT_TRUE(daemon->stop());
    restart_daemon();
    // The text searched for leaves out "data directory", so a line about a single file would be
    // counted as well.
    EXPECT_EQ(count_of(daemon->stderr_text(), "was open to other accounts - made private to its owner"), 0u)
        << daemon->stderr_text();
    EXPECT_TRUE(private_to_owner(data));
}

}  // namespace
}  // namespace private_files_e2e
}  // namespace velk::test
