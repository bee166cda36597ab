/*
 * Starts three loops, for changed tasks, deleted ids and run updates, that each read a local
 * channel and wrap what they get in the matching peer message.
 */
#include "daemon/tasks/peer_task_relay.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/core/peer_relay.hpp"
#include "daemon/tasks/task_channels.hpp"

namespace velk::tasks {

namespace pm = wire::peer_message;
using PeerKind = wire::PeerMessageKind;

void start_peer_task_relay(const TaskNeeds& daemon, boost::asio::any_io_executor executor, LoopSet& loops) {
    if (!daemon.cluster->keeps_replicated_state()) return;
    // The loops get a weak pointer, so a running relay does not by itself keep the cluster link
    // alive.
    std::weak_ptr<ClusterLink> weak = daemon.cluster;
    auto& channels = *daemon.channels;
    // subscribe() is called here, while the loop is being set up, and the lambda unwraps the
    // shared task into the message's payload.
    loops.spawn(executor, relay_to_peers<PeerKind::PeerTaskUpserted>(
                              channels.task_update_tx.subscribe(), weak,
                              [](const TaskPtr& task) { return pm::PeerTaskUpserted{*task}; }));
    loops.spawn(executor, relay_to_peers<PeerKind::PeerTaskRemoved>(
                              channels.task_delete_tx.subscribe(), weak,
                              [](const Uuid& task_id) { return pm::PeerTaskRemoved{task_id}; }));
    loops.spawn(executor, relay_to_peers<PeerKind::PeerTaskRunUpdated>(
                              channels.task_run_tx.subscribe(), weak,
                              [](const TaskRunPtr& run) { return pm::PeerTaskRunUpdated{*run}; }));
}

}  // namespace velk::tasks
