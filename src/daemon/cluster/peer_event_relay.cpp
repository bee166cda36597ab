#include "daemon/cluster/peer_event_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/loop_set.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/tasks/task_channels.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

constexpr std::chrono::seconds kReassertPeriod{30};

wire::PeerMessage to_peer(const TaskPtr& task) { return pm::PeerTaskUpserted{*task}; }
wire::PeerMessage to_peer(const TaskRunPtr& run) { return pm::PeerTaskRunUpdated{*run}; }
wire::PeerMessage to_peer(const Uuid& task_id) { return pm::PeerTaskRemoved{task_id}; }
wire::PeerMessage to_peer(const AgentIdleEvent& e) {
    return pm::PeerAgentIdle{e.session_id, e.chat_id, e.session_name, e.working_dir, e.detail};
}

// Each source is relayed in the order it produced its events; the loop ends with its channel
// or the node.
template <typename T>
asio::awaitable<void> relay(BroadcastReceiver<T> rx, std::weak_ptr<ClusterNode> weak) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        auto node = weak.lock();
        if (!node || node->stopped()) co_return;
        node->broadcast(to_peer(*r.value));
    }
}

asio::awaitable<void> reassert_loop(std::weak_ptr<sessions::SessionManager> weak_manager, std::weak_ptr<ClusterNode> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kReassertPeriod);
        co_await timer.async_wait(asio::use_awaitable);
        auto node = weak.lock();
        auto manager = weak_manager.lock();
        if (!node || !manager || node->stopped()) co_return;
        try {
            node->broadcast_lossy(wire::PeerMessage(pm::SessionOwnershipAnnounce{manager->list()}));
            co_await manager->reassert_owned_sessions();
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_relay, "reassert of owned sessions failed", {{"error", e.what()}});
        }
    }
}

}  // namespace

void announce_to_new_peer(DaemonContext& state, ClusterNode& node, const Uuid& peer) {
    auto commands = wire_commands(state.config->get()->commands);
    if (!commands.empty()) node.send_to(peer, wire::PeerMessage(pm::PeerNodeCommandsAnnounce{std::move(commands)}));
    if (state.session_manager)
        node.send_to(peer, wire::PeerMessage(pm::SessionOwnershipAnnounce{state.session_manager->list()}));
}

void start_peer_loops(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                      LoopSet& loops) {
    auto executor = node->executor();
    std::weak_ptr<ClusterNode> weak = node;
    loops.spawn(executor, relay(tasks::task_channels(*state).task_update_tx.subscribe(), weak));
    loops.spawn(executor, relay(tasks::task_channels(*state).task_delete_tx.subscribe(), weak));
    loops.spawn(executor, relay(tasks::task_channels(*state).task_run_tx.subscribe(), weak));
    if (state->session_manager) {
        loops.spawn(executor, relay(state->session_manager->agent_idle_tx().subscribe(), weak));
        loops.spawn(executor, reassert_loop(state->session_manager, weak));
    }
}

}  // namespace velk::cluster
