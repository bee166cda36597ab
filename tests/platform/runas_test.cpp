// velk-runas with a real account created for the test (needs root, as in CI).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/os_users.hpp"
#include "platform/runas_helper.hpp"
#include "support/pty_session.hpp"
#include "support/scoped_env.hpp"
#include "util/error.hpp"

namespace velk::test {
namespace {

// Goes through the shell, so the redirections in the commands work. std::system yields a wait
// status, not an exit code: `exit 3` arrives as 768 and is returned as 3. A shell ended by a
// signal or never forked gives -1.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives a test an account of its own, with home and working directory inside dir_. A skip or a
// failed assertion in SetUp keeps the test body from running, but TearDown still runs, so created_
// records whether there is an account to delete.
class RunAs : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a user";
        user_ = "velkrt" + std::to_string(::getpid());
        home_ = dir_.path() / "home";
        // Parallel test processes may hold the passwd lock for a moment.
        ASSERT_TRUE(wait_until([&] {
            return run("useradd -m -d '" + home_.string() + "' -s /bin/sh " + user_ + " >/dev/null 2>&1") == 0;
        }));
        created_ = true;
        // Root made this directory, so the bits for others decide whether the new account can pass
        // through it to home_ and work_.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
        work_ = dir_.path() / "work";
        std::filesystem::create_directory(work_);
        // Set separately, because the mode that create_directory asks for is cut down by the
        // umask.
        std::filesystem::permissions(work_, std::filesystem::perms::all);
    }
    void TearDown() override {
        if (created_) {
            // userdel refuses while a process of the account is still running, so it is tried
            // again until the programs the test started are gone.
            EXPECT_TRUE(wait_until([&] { return run("userdel -r " + user_ + " >/dev/null 2>&1") == 0; }));
        }
    }

    TempDir dir_;
    std::string user_;
    std::filesystem::path home_, work_;
    bool created_ = false;
};

TEST_F(RunAs, RunsTheProgramAsTheUserWithItsEnvironmentAndExitCode) {
    RunningPty pty;
    // The variables are expanded by the sh that the helper starts, so the line shows the
    // environment the program was given and not the test's.
    pty.start(VELK_RUNAS_BINARY,
              {user_, work_.string(), "sh", "-c",
               "echo who=$(id -un) home=$HOME user=$USER logname=$LOGNAME shell=$SHELL pwd=$(pwd); exit 3"});
    ASSERT_TRUE(pty.wait_for_exit());
    ASSERT_TRUE(pty.wait_for_output("pwd="));
    auto out = pty.capture->text();
    for (const std::string& want : {"who=" + user_, "home=" + home_.string(), "user=" + user_, "logname=" + user_,
                                    std::string("shell=/bin/sh"), "pwd=" + work_.string()}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << " in " << out;
    }
    EXPECT_EQ(pty.capture->exit_code(), 3);
}

TEST_F(RunAs, TerminalSignalsAndTreeKillReachTheProgram) {
    RunningPty interrupted;
    // exec puts sleep in the shell's place, so the signal meets the program itself and no shell in
    // between can turn it into another exit code.
    interrupted.start(VELK_RUNAS_BINARY, {user_, work_.string(), "sh", "-c", "echo ready; exec sleep 100"});
    ASSERT_TRUE(interrupted.wait_for_output("ready"));
    // The terminal turns this byte into SIGINT for its foreground process group, so the program
    // must be in that group to get it. The expected code is 128 + 2 = 130.
    interrupted.type("\x03");  // Ctrl+C through the terminal
    ASSERT_TRUE(interrupted.wait_for_exit());
    EXPECT_EQ(interrupted.capture->exit_code(), 128 + SIGINT);

    RunningPty killed;
    // Here the shell stays and waits for a background child, so there is a tree of processes to
    // take down; 137 is 128 + 9 for SIGKILL.
    killed.start(VELK_RUNAS_BINARY, {user_, work_.string(), "sh", "-c", "sleep 100 & echo ready; wait"});
    ASSERT_TRUE(killed.wait_for_output("ready"));
    pty::kill_pty_tree(*killed.handle);
    ASSERT_TRUE(killed.wait_for_exit());
    EXPECT_EQ(killed.capture->exit_code(), 137);
}

TEST_F(RunAs, HelperErrorsExitWithStatusOne) {
    // The build tree may sit in a directory the test user cannot enter; give it its own copy.
    const auto helper_copy = work_ / "velk-runas";
    std::filesystem::copy_file(VELK_RUNAS_BINARY, helper_copy);
    // Replaces the whole mode with rwxr-xr-x: the test user can start the copy, and with no
    // set-user-ID bit it runs with that user's rights, which the last case below depends on.
    std::filesystem::permissions(helper_copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read |
                                                  std::filesystem::perms::others_exec);
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "velk-runas: missing <username> argument"},
        {{user_}, "velk-runas: missing <working_dir> argument"},
        {{user_, work_.string()}, "velk-runas: missing <program> argument"},
        {{"velk-no-such-user", "/", "true"}, "velk-runas: user `velk-no-such-user` does not exist on this machine"},
        {{user_, "/nonexistent-dir", "true"}, "velk-runas: working directory `/nonexistent-dir` is missing"},
        {{user_, work_.string(), "/nonexistent/velk-prog"}, "velk-runas: `/nonexistent/velk-prog` not found"},
        // The helper started as an ordinary user cannot switch to anyone else.
        {{user_, work_.string(), helper_copy.string(), "root", "/", "true"},
         "velk-runas: cannot switch to user `root`: velk-runas must run as root"},
    };
    for (const auto& c : cases) {
        RunningPty pty;
        pty.start(VELK_RUNAS_BINARY, c.args);
        ASSERT_TRUE(pty.wait_for_exit());
        EXPECT_EQ(pty.capture->exit_code(), 1) << c.message;
        EXPECT_TRUE(pty.wait_for_output(c.message, std::chrono::seconds(10))) << pty.capture->text();
    }
}

TEST_F(RunAs, WrapsCommandsForKnownUsersOnly) {
    auto build_dir = std::filesystem::path(VELK_RUNAS_BINARY).parent_path().string();
    // The build directory comes first, so its helper wins over an installed one. An unset PATH
    // makes getenv return null, from which no string may be built.
    ScopedEnv path{{"PATH", build_dir + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")}};
    auto wrapped = platform::runas_helper_path(user_, "git", {"status", "-s"}, "/srv/work");
    EXPECT_EQ(wrapped.program, VELK_RUNAS_BINARY);
    EXPECT_EQ(wrapped.args, (std::vector<std::string>{user_, "/srv/work", "git", "status", "-s"}));
    // Another account starts from its own environment; the daemon's own account from the daemon's.
    ASSERT_TRUE(wrapped.environment);
    EXPECT_NE(std::find(wrapped.environment->begin(), wrapped.environment->end(), "HOME=" + home_.string()),
              wrapped.environment->end());
    // The fixture skips unless the effective user is root, so root is the daemon's own account
    // here.
    EXPECT_FALSE(platform::runas_helper_path("root", "git", {}, "/").environment);

    auto message = [](const std::string& user) {
        try {
            platform::runas_helper_path(user, "sh", {}, "/");
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const std::string host = platform::local_host_name();
    EXPECT_EQ(message(""), "run-as user '' does not exist on " + host +
                               ". Pick a user that exists on this node (Projects > Run as), or clear "
                               "default_session_user in its config.");
    EXPECT_EQ(message("velk-no-such-user").substr(0, 40), "run-as user 'velk-no-such-user' does not");

    // Neither beside the test executable nor on PATH.
    ScopedEnv nowhere{{"PATH", "/nonexistent"}};
    // The account exists, so this gets past the user check and fails on the search for the helper.
    EXPECT_EQ(message(user_),
              "velk-runas.exe not found next to velkd.exe or on PATH - reinstall the daemon to deploy the "
              "run-as-user helper");
}

TEST(FindCliOnPath, BesideTheDaemonThenPathThenBareName) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "bin");
    std::filesystem::create_directory(dir.path() / "dirbin");
    std::filesystem::create_directory(dir.path() / "dirbin" / "velk");  // a directory does not count on PATH
    write_file(dir.path() / "bin" / "velk", "");
    // dirbin comes first, so a search that asked only whether the name exists would stop at the
    // directory dirbin/velk; the expected result is the file in the second entry.
    ScopedEnv path{{"PATH", (dir.path() / "dirbin").string() + ":" + (dir.path() / "bin").string()}};
    EXPECT_EQ(platform::find_cli_on_path(), (dir.path() / "bin" / "velk").string());
    ScopedEnv nowhere{{"PATH", "/nonexistent"}};
    // Found nowhere, the name comes back without a directory instead of an error.
    EXPECT_EQ(platform::find_cli_on_path(), "velk");
}

}  // namespace
}  // namespace velk::test
