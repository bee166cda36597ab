// The exit watcher: one thread sees the end of every child handed to it, with no descriptor of
// the child's own, and never takes a child it was not given.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/process.hpp"
#include "platform/spawn_plan.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

std::unique_ptr<ChildProcess> start(const std::string& script) {
    SpawnPlan plan;
    return plan.start_child("sh", {"-c", script}, {"PATH=/usr/bin:/bin"}, false);
}

struct Ends {
    std::mutex mutex;
    std::map<std::string, std::optional<std::int32_t>> codes;

    ChildExitSink sink(const std::string& name) {
        return [this, name](std::optional<std::int32_t> code) {
            std::lock_guard lock(mutex);
            codes[name] = code;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return codes.size();
    }
};

TEST(ChildExit, WatchedChildrenAreReapedAndReportedWithTheirCodes) {
    Ends ends;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& [name, script] : std::map<std::string, std::string>{
             {"three", "exit 3"}, {"term", "kill -TERM $$"}, {"later", "sleep 0.2; exit 0"}}) {
        children.push_back(start(script));
        children.back()->watch_exit(ends.sink(name));
    }
    ASSERT_TRUE(test::wait_until([&] { return ends.count() == 3; }));
    EXPECT_EQ(ends.codes["three"], 3);
    EXPECT_EQ(ends.codes["term"], 128 + SIGTERM);
    EXPECT_EQ(ends.codes["later"], 0);
    // Reaped: its pid may belong to another process by now, which no kill reaches.
    for (auto& c : children) {
        EXPECT_FALSE(c->killer().exists());
        EXPECT_FALSE(c->kill());
    }
}

TEST(ChildExit, AnotherChildLeftUnreapedNeitherHidesAWatchedOneNorIsTaken) {
    auto other = start("exit 5");  // a zombie until its owner waits for it
    ASSERT_TRUE(test::wait_until([&] { return !process_is_running(other->pid()); }));
    Ends ends;
    auto watched = start("sleep 0.1; exit 7");
    watched->watch_exit(ends.sink("watched"));
    ASSERT_TRUE(test::wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.codes["watched"], 7);
    EXPECT_EQ(other->wait(), 5);
}

TEST(ChildExit, AKilledWatchedChildReports137) {
    Ends ends;
    auto child = start("exec sleep 1000");
    child->watch_exit(ends.sink("killed"));
    EXPECT_TRUE(child->killer().exists());
    EXPECT_TRUE(child->kill());
    ASSERT_TRUE(test::wait_until([&] { return ends.count() == 1; }));
    EXPECT_EQ(ends.codes["killed"], 137);
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A child whose handle goes without a wait or a watch is left to the one exit watcher: no thread
// waits for it alone, and it leaves no zombie once it ends.
TEST(ChildExit, ChildrenNobodyWaitsForAreReapedByTheOneWatcher) {
    Ends ends;
    auto first = start("exit 0");  // the watcher runs from here on
    first->watch_exit(ends.sink("first"));
    ASSERT_TRUE(test::wait_until([&] { return ends.count() == 1; }));
    const std::size_t threads = thread_count();
    constexpr int kChildren = 16;
    std::vector<ProcessKiller> killers;
    for (int i = 0; i < kChildren; ++i) killers.push_back(start("exec sleep 1000")->killer());
    EXPECT_LT(thread_count(), threads + kChildren);
    for (auto& k : killers) EXPECT_TRUE(k.kill());
    EXPECT_TRUE(test::wait_until([&] {
        for (auto& k : killers)
            if (k.exists()) return false;
        return true;
    }));
}

}  // namespace
}  // namespace velk::platform
