// How a program's scheduling is handed over to it at its start.
#include "platform/child_start.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>

#include "support/test_support.hpp"

namespace velk::platform {
namespace {

// Starts real programs through start_child and reads their scheduling back from the kernel: for a
// sleep run directly, already before its start is seen, and for each case after wait_started or
// the destructor has seen it. The test's own values, read first, are the measure for that last
// reading. The kernel fills this struct as raw memory, so the order and widths of its fields must
// stay those of sched_getattr.
struct SchedAttr {
    std::uint32_t size = sizeof(SchedAttr);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    std::uint64_t runtime = 0;  // the slice of a normal program
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};

// Pid 0 asks about the calling thread. A failed call gives nullopt, not a struct of zeros that
// could pass for real values.
std::optional<SchedAttr> sched_attr_of(pid_t pid) {
    SchedAttr a;
    if (::syscall(SYS_sched_getattr, pid, &a, sizeof a, 0) != 0) return std::nullopt;
    return a;
}

std::string comm_of(pid_t pid) {
    std::string name;
    std::ifstream("/proc/" + std::to_string(pid) + "/comm") >> name;
    return name;
}

TEST(ChildStart, AProgramExecsOnAShortSliceAndKeepsWhatItSetsItselfOnceItsStartIsSeen) {
    const auto own = sched_attr_of(0);
    ASSERT_TRUE(own);
    if (own->runtime == 0) GTEST_SKIP() << "this kernel gives normal programs no slice of their choosing";
    // A negative nice is expected to end as 0. With an own nice of 15, the case that adds 7
    // expects 19, the highest there is, not 22.
    const int normal = std::max(own->nice, 0);
    struct Case {
        std::vector<std::string> argv;
        bool seen_by_destructor;  // as when a start is given up
        int nice;
        std::uint32_t policy;
    };
    for (const Case& c : {
             Case{{"/usr/bin/sleep", "100"}, false, normal, SCHED_NORMAL},
             Case{{"/usr/bin/sleep", "100"}, true, normal, SCHED_NORMAL},
             // Set by the program before its start is seen: kept.
             Case{{"/usr/bin/nice", "-n", "7", "/usr/bin/sleep", "100"}, false, std::min(normal + 7, 19), SCHED_NORMAL},
             Case{{"/usr/bin/chrt", "-b", "0", "/usr/bin/sleep", "100"}, false, normal, SCHED_BATCH},
         }) {
        const std::string label = c.argv[0] + (c.seen_by_destructor ? " (destructor)" : "");
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ASSERT_GT(null, 2);
        ChildStart start{c.argv[0], c.argv, {"PATH=/usr/bin:/bin"}, "/", {}, {null, null, null}};
        std::optional<StartingChild> child(start_child(std::move(start)));
        const pid_t pid = child->pid();
        ::close(null);
        // nice and chrt exec sleep under the same pid, so once the name is sleep, what they set is
        // in place.
        ASSERT_TRUE(test::wait_until([&] { return comm_of(pid) == "sleep"; })) << label;
        if (c.argv[0] == "/usr/bin/sleep") {
            const auto during = sched_attr_of(pid);
            ASSERT_TRUE(during) << label;
            // In nanoseconds, so 0.1 ms.
            EXPECT_EQ(during->runtime, 100'000u) << label;
            EXPECT_TRUE(during->flags & SCHED_FLAG_RESET_ON_FORK) << label;
        }
        if (c.seen_by_destructor)
            child.reset();
        else
            child->wait_started();
        const auto after = sched_attr_of(pid);
        ASSERT_TRUE(after) << label;
        EXPECT_EQ(after->runtime, own->runtime) << label;
        EXPECT_FALSE(after->flags & SCHED_FLAG_RESET_ON_FORK) << label;
        EXPECT_EQ(after->nice, c.nice) << label;
        EXPECT_EQ(after->policy, c.policy) << label;
        ::kill(pid, SIGKILL);
        child.reset();
        // Reaps the killed child, waiting again when a signal interrupts the call.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace
}  // namespace velk::platform
