// The small shared objects of the sessions keep their locks to themselves: callers get the
// operations they need, each one step under the object's own lock.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/sessions/agent_usage.hpp"

namespace velk::test {
namespace {

template <typename T>
concept lock_in_reach = requires(T& t) {
    t.mutex;
}
|| requires(T& t) { t.mutex_; };
static_assert(!lock_in_reach<sessions::AgentUsageCell>);
static_assert(!lock_in_reach<LiveOwnedSet>);

TEST(SharedCells, ConcurrentChangesOfTheUsageAllCount) {
    sessions::AgentUsageCell cell;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                cell.change([](sessions::AgentUsage& u) {
                    u.turns += 1;
                    u.total_input_tokens += 2;
                });
        });
    for (auto& t : threads) t.join();
    const auto usage = cell.read();
    EXPECT_EQ(usage.turns, 4000u);
    EXPECT_EQ(usage.total_input_tokens, 8000u);
    cell.reset();
    EXPECT_EQ(cell.read().turns, 0u);
}

TEST(SharedCells, TheLiveOwnedSetAnswersWhatItHolds) {
    LiveOwnedSet set;
    const auto a = Uuid::new_v4();
    set.insert(a);
    set.insert(a);
    EXPECT_TRUE(set.contains(a));
    EXPECT_FALSE(set.contains(Uuid::new_v4()));
    EXPECT_EQ(set.size(), 1u);
    set.erase(a);
    EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace velk::test
