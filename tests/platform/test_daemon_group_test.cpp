// The daemons the end-to-end tests start, frozen by a test, stay frozen when the shell that began
// the test run ends before the run does: the kernel continues (and hangs up) every stopped
// process of a process group that the end leaves without a parent outside it, and a daemon
// thawed early keeps the links its peer was to see die.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

extern char** environ;

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// The state letter of /proc/PID/stat ('T' while stopped), or 0 once it is gone.
char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST(TestDaemonGroup, AFrozenDaemonStaysFrozenWhenTheShellThatBeganTheRunEnds) {
    int report[2], ready[2], done[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    // The shell: a job of its own (a process group), which starts the run and ends before it.
    const pid_t shell = ::fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        ::setpgid(0, 0);
        const pid_t run = ::fork();
        if (run < 0) ::_exit(2);
        if (run == 0) {
            // The test run: starts a process as the tests start a daemon, and freezes it.
            ::close(done[1]);
            ::_exit([&] {
                TempDir dir;
                VelkdProcess::Options options;
                options.binary = "/bin/sleep";
                options.args = {"600"};
                options.write_config = false;
                VelkdProcess daemon(dir.path(), options);
                daemon.start();
                // Frozen once it runs its program, as a test freezes a daemon that answers.
                if (!wait_until([&] { return process_is(daemon.pid(), "sleep 600"); }, 10s)) return 3;
                daemon.signal(SIGSTOP);
                if (!wait_until([&] { return state_of(daemon.pid()) == 'T'; }, 10s)) return 3;
                const pid_t pid = daemon.pid();
                if (::write(report[1], &pid, sizeof pid) != sizeof pid || ::write(ready[1], "", 1) != 1) return 4;
                char byte;
                while (::read(done[0], &byte, 1) < 0 && errno == EINTR) {
                }
                daemon.signal(SIGKILL);
                daemon.wait_exit(10s);
                return 0;
            }());
        }
        ::close(ready[1]);
        char byte;
        ::_exit(::read(ready[0], &byte, 1) == 1 ? 0 : 5);
    }
    ::close(report[1]);
    ::close(ready[1]);
    ::close(ready[0]);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid_t pid = 0;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    // The shell's end sent its signals before the shell could be waited for.
    EXPECT_EQ(state_of(pid), 'T') << "the hang-up ended it or it runs again";
    if (HeldProcess held(pid, "sleep 600"); held) held.signal(SIGKILL);
    ::close(done[1]);
    ::close(report[0]);
}

// A test program that ends abruptly (a crash, the runner's timeout) takes its daemons with it,
// also one it started from a thread that has ended since.
TEST(TestDaemonGroup, ADaemonEndsWithTheTestProgramThatStartedIt) {
    TempDir dir;
    int report[2], go[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        ::close(report[0]);
        ::close(go[1]);
        VelkdProcess::Options options;
        options.binary = "/bin/sleep";
        options.args = {"600"};
        options.write_config = false;
        VelkdProcess daemon(dir.path(), options);
        std::thread([&] { daemon.start(); }).join();
        if (!wait_until([&] { return process_is(daemon.pid(), "sleep 600"); }, 10s)) ::_exit(3);
        const pid_t pid = daemon.pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(4);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        // Ends as a crash does: no destructor stops the daemon.
        ::raise(SIGKILL);
        ::_exit(5);
    }
    ::close(report[1]);
    ::close(go[0]);
    pid_t pid = 0;
    ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(report[0]);
    HeldProcess daemon(pid, "sleep 600");
    ASSERT_TRUE(daemon) << "the daemon ended with the thread that started it";
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(daemon.wait_exit(30s)) << "the daemon outlived its test program";
    daemon.signal(SIGKILL);
}

// The test program of the case below, run as a program of its own: a child forked from this
// threaded one may wait for good on an allocator lock another thread held at the fork.
// Starts a daemon that restarts itself, writes the pid of the process it put in its place to
// VELK_TEST_REPLACEMENT_PID and ends: killed when VELK_TEST_CRASH is set, else by returning.
TEST(TestDaemonGroup, DISABLED_ProgramWhoseDaemonRestartsItself) {
    const char* pid_file = std::getenv("VELK_TEST_REPLACEMENT_PID");
    ASSERT_NE(pid_file, nullptr);
    TempDir dir;
    VelkdProcess::Options options;
    options.binary = "/bin/sh";
    // Like the daemon's restart: the replacement runs in a session of its own, then this one ends.
    options.args = {"-c", std::string("setsid sh -c 'echo $$ > ") + pid_file + ".new && mv " + pid_file + ".new " +
                              pid_file + " && exec sleep 607' </dev/null >/dev/null 2>&1 &"};
    options.write_config = false;
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file); }, 30s));
    daemon.wait_exit(30s);
    if (std::getenv("VELK_TEST_CRASH")) ::raise(SIGKILL);
}

// A daemon that restarts itself puts a process in its place in a session of its own and ends:
// that process is no child of the test, yet it ends with the test program too, whether the
// program crashes or ends without having stopped it (a test that failed after the restart).
TEST(TestDaemonGroup, TheProcessADaemonRestartedIntoEndsWithTheTestProgram) {
    for (const bool crash : {true, false}) {
        SCOPED_TRACE(crash ? "the program crashes" : "the program ends");
        TempDir dir;
        const auto pid_file = dir.path() / "replacement.pid";
        std::vector<std::string> args{"/proc/self/exe",
                                      "--gtest_filter=TestDaemonGroup.DISABLED_ProgramWhoseDaemonRestartsItself",
                                      "--gtest_also_run_disabled_tests"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("VELK_TEST_REPLACEMENT_PID=" + pid_file.string());
        if (crash) env.push_back("VELK_TEST_CRASH=1");
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t program = -1;
        ASSERT_EQ(::posix_spawn(&program, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ASSERT_EQ(
            crash ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL : WIFEXITED(status) && WEXITSTATUS(status) == 0,
            true)
            << status;
        const pid_t pid = std::stoi(read_file(pid_file));
        // Held while it may still run: its pid is then nobody else's.
        HeldProcess replacement(pid, "607");
        EXPECT_TRUE(replacement.wait_exit(30s)) << "the replacement outlived its test program";
        replacement.signal(SIGKILL);
    }
}

}  // namespace
}  // namespace velk::test
