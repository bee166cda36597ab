/*
 * Checks reading, identifying and ending processes, using short-lived children and the test
 * process itself. Child starts a program and owns its pid until reap() or the destructor collects
 * it; until then an ended child stays visible in /proc as a zombie, which several tests depend on.
 * Start times tie the parts together: a pid can be reused, so a process is identified by pid and
 * start time, and start_time_now() has to be comparable with what /proc reports.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.hpp"

extern char** environ;

namespace velk::platform {
namespace {

// A plain child (no PTY) that the test reaps itself.
struct Child {
    pid_t pid = -1;
    // `argv` is taken by value because posix_spawnp wants writable strings; the pointers in `raw`
    // refer to it and stay valid until the spawn returns. The list must end in a null pointer.
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        EXPECT_EQ(::posix_spawnp(&pid, raw[0], nullptr, nullptr, raw.data(), environ), 0);
    }
    int reap() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Once reaped, the number may be given to another process, so it is forgotten here and the
        // destructor will not kill a stranger.
        pid = -1;
        return status;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            reap();
        }
    }
    std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

TEST(ProcStat, ParsesNamesWithBlanksAndParentheses) {
    // The name itself holds blanks and parentheses, so it ends at the last ")" and the other
    // fields are counted from there. The start time is field 22 of the line.
    auto st = parse_proc_stat(
        "4242 (my (odd) name) S 17 4242 4242 34816 4242 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10 0");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 4242u);
    EXPECT_EQ(st->state, 'S');
    EXPECT_EQ(st->ppid, 17u);
    EXPECT_EQ(st->pgrp, 4242u);
    EXPECT_EQ(st->session, 4242u);
    EXPECT_EQ(st->tty_nr, 34816u);
    EXPECT_EQ(st->start_time, 987654u);
    EXPECT_FALSE(parse_proc_stat("garbage"));
    // Well formed as far as it goes, but it ends long before the start time and must be refused.
    EXPECT_FALSE(parse_proc_stat("1 (short) S 0"));
}

// The clock stands in for a read of the child's start time: it must never be later than what
// /proc says of a process started after it, or that process would not count as the child's own.
TEST(StartTimeNow, BoundsWhatProcSaysOfLaterProcesses) {
    const auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(own);
    for (int i = 0; i < 20; ++i) {
        const std::uint64_t before = start_time_now();
        EXPECT_LE(*own, before);
        Child child({"sh", "-c", "exit 0"});
        // The child may already have exited, but it is not reaped until the end of the round, so
        // its start time can still be read.
        const auto started = process_start_time(child.id());
        ASSERT_TRUE(started);
        EXPECT_LE(before, *started);
        EXPECT_LE(*started, start_time_now());
        child.reap();
    }
}

TEST(ProcessIsRunning, ExactPidAliveAndNotZombie) {
    EXPECT_TRUE(process_is_running(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(process_is_running(0));
    // All bits set becomes -1 as a signed pid, which kill() takes as every process it may signal,
    // so such a value must not count as one running process.
    EXPECT_FALSE(process_is_running(0xFFFFFFFFu));

    Child child({"sh", "-c", "exit 0"});
    // Exited but not reaped: a zombie is not running.
    ASSERT_TRUE(test::wait_until([&] {
        auto st = read_proc_stat(child.id());
        return st && st->state == 'Z';
    }));
    EXPECT_FALSE(process_is_running(child.id()));
    // Copied first, since reap() resets the child's pid.
    auto gone = child.id();
    child.reap();
    // The number may have been reused by now, so the check is only that no child of this test has
    // it.
    EXPECT_FALSE(read_proc_stat(gone) && read_proc_stat(gone)->ppid == static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessIdentity, MatchesOnlyTheSameProcess) {
    Child child({"sleep", "100"});
    auto identity = process_identity(child.id());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(process_identity_matches(*identity));
    ProcessIdentity other = *identity;
    other.start_time += 1;  // what a recycled pid looks like
    EXPECT_FALSE(process_identity_matches(other));
    ::kill(child.pid, SIGKILL);
    child.reap();
    EXPECT_FALSE(process_identity_matches(*identity));
}

TEST(ProcessTree, DescendantsAndAncestors) {
    Child child({"sh", "-c", "sleep 100 & sleep 100 & wait"});
    std::vector<std::uint32_t> tree;
    // The shell starts its two sleeps one after the other, so the tree is read again until both
    // are there.
    ASSERT_TRUE(test::wait_until([&] {
        tree = process_descendants(child.id());
        return tree.size() == 2;
    }));
    auto ancestors = own_ancestors();
    ASSERT_FALSE(ancestors.empty());
    EXPECT_EQ(ancestors.front(), static_cast<std::uint32_t>(::getppid()));

    kill_process_tree(child.id());
    EXPECT_EQ(WTERMSIG(child.reap()), SIGKILL);
    // With the shell gone, the sleeps are reaped by some other process at a time of its own, hence
    // the wait. Their pids were gathered before the kill, as the tree cannot be walked from a dead
    // parent.
    for (auto p : tree) EXPECT_TRUE(test::wait_until([&] { return !process_is_running(p); })) << p;
}

TEST(ProcessTree, NeverKillsItselfOrInit) {
    kill_process_tree(static_cast<std::uint32_t>(::getpid()));
    kill_process_tree(1);
    kill_process_tree(0);
    EXPECT_TRUE(process_is_running(1));
    SUCCEED();  // still here
}

TEST(ProcessTree, DaemonAndAncestorsAreProtected) {
    EXPECT_TRUE(is_daemon_or_ancestor(0));
    EXPECT_TRUE(is_daemon_or_ancestor(1));
    EXPECT_TRUE(is_daemon_or_ancestor(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(is_daemon_or_ancestor(static_cast<std::uint32_t>(::getppid())));
    Child child({"sleep", "100"});
    EXPECT_FALSE(is_daemon_or_ancestor(child.id()));
}

TEST(Priority, ResetToNormal) {
    Child child({"sleep", "100"});
    // Nice 10 is a lowered priority, which needs no privilege to set; going back to 0 may need
    // one.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, child.pid, 10), 0);
    reset_priority(child.id());
    errno = 0;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, child.pid), 0);
}

}  // namespace
}  // namespace velk::platform
