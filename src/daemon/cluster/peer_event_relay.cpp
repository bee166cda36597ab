#include "daemon/cluster/peer_event_relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/loop_set.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

constexpr std::chrono::seconds kReassertPeriod{30};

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
    if (state->session_manager) loops.spawn(executor, reassert_loop(state->session_manager, weak));
}

}  // namespace velk::cluster
