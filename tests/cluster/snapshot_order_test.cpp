// The order of one peer's snapshots across its connections: which one is taken, passed over, or
// leaves its connection to be closed, as the connections come and end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cluster/state/snapshot_order.hpp"

namespace velk::cluster {
namespace {

using Verdict = SnapshotOrder::Verdict;

// Replays short scripts of snapshots and connection ends against a new SnapshotOrder, checking
// after every step what it decided. A snapshot step goes through merge, which must return the
// expected verdict and run its callback only when that verdict is applied. An end step goes
// through ended, which must yield the connections to close. Steps within a case share one order,
// so their sequence matters: each verdict depends on what came before.
struct Step {
    enum { snapshot, end } what;
    std::uint64_t link;
    // Compared between connections, not within one: link 2 may send 9 and then 3, and both are
    // applied.
    std::uint64_t version = 0;  // a snapshot's
    // Breaks a tie: at version 4 on both links, the registered link 1 replaces link 2, whose next
    // 4 is then passed over.
    bool registered = false;    // whether its connection is the peer's registered one
    Verdict expected = Verdict::applied;
    // Comes last, so an end step that expects a link here must spell out the unused version,
    // registered and expected before it.
    std::vector<std::uint64_t> to_close = {};  // what an end yields
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

TEST(SnapshotOrder, TakesEachPeersSnapshotsInTheSendersOrderAcrossItsConnections) {
    const std::vector<Case> cases = {
        {"the first from any connection, then later ones and any on the same connection",
         {{Step::snapshot, 1, 7}, {Step::snapshot, 2, 9}, {Step::snapshot, 2, 3}}},
        {"an older one on the other connection, read last, is passed over",
         {{Step::snapshot, 1, 4, true}, {Step::snapshot, 2, 2, false, Verdict::passed_over}}},
        {"at an equal version the registered connection wins",
         {{Step::snapshot, 2, 4, false},
          {Step::snapshot, 1, 4, true},
          {Step::snapshot, 2, 4, false, Verdict::passed_over}}},
        {"the passed-over connection ends first: nothing to close",
         {{Step::snapshot, 1, 4, true},
          {Step::snapshot, 2, 2, false, Verdict::passed_over},
          {Step::end, 2},
          {Step::end, 1}}},
        {"the applied one's connection ends first: the passed-over one is to be closed",
         {{Step::snapshot, 1, 100, true},
          {Step::snapshot, 2, 3, false, Verdict::passed_over},
          {Step::end, 1, 0, false, Verdict::applied, {2}}}},
        {"after that end, an older one on a connection made before it cannot be ordered",
         {{Step::snapshot, 1, 100, true}, {Step::end, 1}, {Step::snapshot, 2, 3, false, Verdict::unordered}}},
        {"after that end, a later one on such a connection is taken",
         {{Step::snapshot, 1, 100, true}, {Step::end, 1}, {Step::snapshot, 2, 101}}},
        {"a connection made after that end is taken at its word, whatever its version",
         {{Step::snapshot, 1, 100, true}, {Step::end, 1}, {Step::snapshot, 5, 0}}},
        {"a passed-over connection that then sends a later one is not closed",
         {{Step::snapshot, 1, 4, true},
          {Step::snapshot, 2, 2, false, Verdict::passed_over},
          {Step::snapshot, 2, 6},
          {Step::end, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, since the cases reuse the same small link numbers and an earlier end
        // would change later verdicts.
        SnapshotOrder order;
        const Uuid peer = Uuid::new_v4(), other = Uuid::new_v4();
        // Another peer's snapshots never order this one's.
        ASSERT_EQ(order.merge(other, 9, 1000, true, [] {}), Verdict::applied);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& s = c.steps[i];
            if (s.what == Step::end) {
                // The 5 parts older connections from newer ones: after link 1 ends at version 100,
                // link 2 sending 3 is unordered, while link 5 sending 0 is applied.
                EXPECT_EQ(order.ended(peer, s.link, 5), s.to_close);
                continue;
            }
            bool ran = false;
            EXPECT_EQ(order.merge(peer, s.link, s.version, s.registered, [&] { ran = true; }), s.expected);
            // A snapshot passed over or unordered must leave the receiver's state untouched, so
            // the verdict alone is not enough to check.
            EXPECT_EQ(ran, s.expected == Verdict::applied);
        }
    }
}

}  // namespace
}  // namespace velk::cluster
