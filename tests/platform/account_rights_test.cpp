// Work done with another account's rights: the kernel judges it as that account (what it makes
// is that account's, what only root may read stays closed, a link the account planted leads
// nowhere it could not go), while the calling thread and every other keep root, and the account
// cannot signal (or trace) the thread doing the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/account_rights.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::test::TempDir;
using velk::test::write_file;

class AccountRights : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another account's rights";
        auto nobody = account_to_act_as(std::string("nobody"));
        if (!nobody) GTEST_SKIP() << "no account nobody";
        nobody_ = *nobody;
        fs::permissions(dir_.path(), fs::perms::all);
        theirs_ = dir_.path() / "theirs";
        fs::create_directories(theirs_);
        ASSERT_EQ(::chown(theirs_.c_str(), nobody_.uid, nobody_.gid), 0);
        closed_ = dir_.path() / "closed";
        fs::create_directories(closed_);
        write_file(closed_ / "secret", "root's own");
        fs::permissions(closed_, fs::perms::owner_all);
        fs::create_symlink(closed_ / "secret", theirs_ / "link");
    }

    TempDir dir_;
    UserIdentity nobody_;
    fs::path theirs_, closed_;
};

TEST_F(AccountRights, WorkIsJudgedAsTheAccountWhileTheDaemonKeepsRoot) {
    std::error_code read_error;
    with_rights_of(nobody_, [&] {
        std::ofstream(theirs_ / "made").put('x');
        read_error.clear();
        if (!std::ifstream(theirs_ / "link")) read_error = std::error_code(errno, std::generic_category());
        EXPECT_FALSE(std::ofstream(closed_ / "new"));
    });
    struct stat st {};
    ASSERT_EQ(::stat((theirs_ / "made").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody_.uid);
    EXPECT_EQ(read_error, std::errc::permission_denied);
    EXPECT_FALSE(fs::exists(closed_ / "new"));
    // The caller is root still, and the process stays dumpable.
    EXPECT_EQ(::geteuid(), 0u);
    EXPECT_EQ(with_rights_of(std::nullopt, [] { return ::geteuid(); }), 0u);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE), 1);
}

TEST_F(AccountRights, TheAccountCannotSignalTheThreadWorkingForIt) {
    const int status = with_rights_of(nobody_, [&] {
        const pid_t worker = static_cast<pid_t>(::gettid());
        const pid_t child = ::fork();
        if (child == 0) {
            // The child of the working thread leaves its ids behind for the account's own.
            if (::setresuid(-1, 0, -1) != 0 || ::setgid(nobody_.gid) != 0 || ::setuid(nobody_.uid) != 0) ::_exit(3);
            ::_exit(::kill(worker, 0) == 0 ? 1 : errno == EPERM ? 0 : 2);
        }
        int st = -1;
        ::waitpid(child, &st, 0);
        return st;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the account may signal it";
}

// Whoever may change where a path leads: the first entry on the way that is not root's, through
// root's links.
TEST_F(AccountRights, ThePathsFirstEntryOfAnotherAccountDecidesWhoseRightsApply) {
    fs::create_symlink(theirs_ / "deeper", dir_.path() / "roots-link");
    auto uid_of = [](const fs::path& p) -> std::optional<uid_t> {
        auto account = account_in_control(p);
        if (!account) return std::nullopt;
        return account->uid;
    };
    EXPECT_EQ(uid_of(theirs_), nobody_.uid);
    EXPECT_EQ(uid_of(theirs_ / "missing" / "below"), nobody_.uid);
    EXPECT_EQ(uid_of(dir_.path() / "roots-link" / "x"), nobody_.uid);
    // Through its folder even on the way back out: it may put a link in the folder's place.
    EXPECT_EQ(uid_of(theirs_ / ".." / "closed" / "secret"), nobody_.uid);
    EXPECT_EQ(uid_of(closed_ / "secret"), std::nullopt);
    EXPECT_EQ(uid_of(dir_.path() / "missing"), std::nullopt);
}

TEST_F(AccountRights, ValuesAndFailuresComeBackToTheCaller) {
    EXPECT_EQ(with_rights_of(nobody_, [] { return ::geteuid(); }), nobody_.uid);
    EXPECT_THROW(with_rights_of(nobody_, [] { throw std::runtime_error("inner"); }), std::runtime_error);
    EXPECT_FALSE(account_to_act_as(std::string("root")));
    EXPECT_FALSE(account_to_act_as(std::nullopt));
    EXPECT_THROW(account_to_act_as(std::string("i62r-no-such-account")), Error);
}

}  // namespace
}  // namespace velk::platform
