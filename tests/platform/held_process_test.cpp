// The pidfd-held process the end-to-end tests stop daemons through that are not their children.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/held_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// A sleeping child whose command line names `mark`; killed and reaped at the end.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(std::string mark) {
        std::string seconds = "600";
        char* argv[] = {mark.data(), seconds.data(), nullptr};
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
        // The spawn returns once the exec has begun, a moment before the new command line shows.
        if (pid > 0) wait_until([&] { return process_is(pid, mark); }, 10s);
    }
    bool running() const { return ::waitpid(pid, nullptr, WNOHANG) == 0; }
    ~Sleeper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(HeldProcess, RefusesAProcessThatIsNotTheOneMeant) {
    const std::string mark = "held-process-" + std::to_string(::getpid());
    Sleeper child(mark);
    ASSERT_GT(child.pid, 0);
    for (const auto& [other_mark, cwd] :
         {std::pair<std::string, std::filesystem::path>{mark + "-other", {}}, {mark, "/nonexistent-folder"}}) {
        HeldProcess held(child.pid, other_mark, cwd);
        EXPECT_FALSE(held) << other_mark << " " << cwd;
        EXPECT_FALSE(held.signal(SIGTERM));
        EXPECT_FALSE(held.running());
    }
    EXPECT_TRUE(child.running());
    EXPECT_FALSE(HeldProcess(0, mark));
}

TEST(HeldProcess, SignalsTheProcessItHoldsAndSeesItEnd) {
    const std::string mark = "held-process-" + std::to_string(::getpid());
    Sleeper child(mark);
    ASSERT_GT(child.pid, 0);
    HeldProcess held(child.pid, mark + " 600", std::filesystem::current_path());
    ASSERT_TRUE(held);
    EXPECT_EQ(held.pid(), child.pid);
    EXPECT_TRUE(held.running());
    EXPECT_FALSE(held.wait_exit(10ms));
    ASSERT_TRUE(held.signal(SIGTERM));
    EXPECT_TRUE(held.wait_exit(10s));
    EXPECT_FALSE(held.running());
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(held.signal(SIGTERM));
    // Ended and reaped: nothing under its pid is taken for it any more.
    EXPECT_FALSE(HeldProcess(child.pid, mark));
    child.pid = -1;
}

}  // namespace
}  // namespace velk::test
