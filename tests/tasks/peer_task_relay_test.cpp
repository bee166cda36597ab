// The tasks module tells the peers of its task events itself, through the daemon's cluster link:
// each event as its peer message, in order, and nothing once the node has stopped.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/core/loop_set.hpp"
#include "daemon/tasks/peer_task_relay.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "support/fake_cluster_link.hpp"

namespace velk::tasks {
namespace {

namespace pm = wire::peer_message;

// What the relay reaches: the channels and the daemon's cluster link.
TaskNeeds relay_needs(std::shared_ptr<ClusterLink> cluster) {
    TaskNeeds needs;
    needs.cluster = std::move(cluster);
    needs.channels = std::make_shared<TaskChannels>();
    return needs;
}

// Runs what is ready until `done` holds, or nothing is left to run.
template <typename Done>
bool settle(boost::asio::io_context& io, Done done) {
    while (!done())
        if (io.poll() == 0) return done();
    return true;
}

TEST(PeerTaskRelay, TaskEventsGoToThePeersInOrderUntilTheNodeStops) {
    auto cluster = std::make_shared<velk::test::FakeClusterLink>();
    const auto needs = relay_needs(cluster);
    boost::asio::io_context io;
    LoopSet loops;
    start_peer_task_relay(needs, io.get_executor(), loops);

    auto& channels = *needs.channels;
    wire::Task task;
    task.id = Uuid::new_v4();
    task.name = "nightly";
    channels.task_update_tx.send(std::make_shared<const wire::Task>(task));
    const Uuid first = Uuid::new_v4(), second = Uuid::new_v4();
    channels.task_delete_tx.send(first);
    channels.task_delete_tx.send(second);
    ASSERT_TRUE(settle(io, [&] { return cluster->broadcasts.size() == 3; })) << cluster->broadcasts.size();

    std::vector<Uuid> removed;
    for (const auto& m : cluster->broadcasts) {
        if (const auto* up = m.get_if<pm::PeerTaskUpserted>())
            EXPECT_EQ(up->task.name, "nightly");
        else if (const auto* gone = m.get_if<pm::PeerTaskRemoved>())
            removed.push_back(gone->task_id);
        else
            ADD_FAILURE() << "unexpected " << wire::peer_message_name(m.kind());
    }
    EXPECT_EQ(removed, (std::vector<Uuid>{first, second}));

    cluster->node_stopped = true;
    channels.task_delete_tx.send(Uuid::new_v4());
    channels.task_delete_tx.send(Uuid::new_v4());
    settle(io, [] { return false; });
    EXPECT_EQ(cluster->broadcasts.size(), 3u);
    loops.stop_all();
    io.poll();
}

TEST(PeerTaskRelay, ADaemonWithoutAClusterNodeRelaysNothing) {
    const auto needs = relay_needs(std::make_shared<StandaloneClusterLink>());
    boost::asio::io_context io;
    LoopSet loops;
    start_peer_task_relay(needs, io.get_executor(), loops);
    needs.channels->task_delete_tx.send(Uuid::new_v4());
    EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace velk::tasks
