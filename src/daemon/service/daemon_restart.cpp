#include "daemon/service/daemon_restart.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "util/uuid.hpp"

namespace velk::service {

namespace asio = boost::asio;

namespace {

constexpr auto kRestartDelay = std::chrono::milliseconds(500);

wire::server_message::DaemonRestartAck ack(const std::string& target, bool ok, std::string message) {
    return wire::server_message::DaemonRestartAck{target, ok, std::move(message)};
}

asio::awaitable<void> restart_on_relay_request(std::shared_ptr<StopRequests> stop) {
    co_await restart_after_answer(std::move(stop), log_target::service,
                                  "relay_daemon_restart: restarting this daemon now");
}

asio::awaitable<void> restart_self(ServiceNeeds daemon) {
    auto executor = co_await asio::this_coro::executor;
    daemon.tasks->spawn(executor, restart_on_relay_request(daemon.stop), TaskScope::Work::request);
}

}  // namespace

asio::awaitable<void> restart_after_answer(std::shared_ptr<StopRequests> stop, std::string_view target,
                                           std::string_view line) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
    log::info(target, line);
    schedule_daemon_restart(*stop);
}

void schedule_daemon_restart(StopRequests& stop) {
    stop.request_restart();
    stop.request_update_handoff();
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RelayDaemonRestart>> relay_daemon_restart(
    ServiceNeeds daemon, std::string target_node_id) {
    rpc::audit_daemon_restart(*daemon.audit, target_node_id);
    // A restart ends every session of its node: only a node's id names one, never a name or a
    // typo, standalone or not.
    auto target = Uuid::try_parse(target_node_id);
    if (!target) co_return ack(target_node_id, false, "invalid target_node_id format");
    // Outside a cluster there is only this node: another one's restart is refused.
    if (!daemon.cluster->is_clustered()) {
        if (rpc::names_other_node(*daemon.cluster, daemon.config.get(), target_node_id))
            co_return ack(target_node_id, false, std::string(rpc::kRemoteWhileStandalone));
        co_await restart_self(daemon);
        co_return ack(target_node_id, true, "restarting");
    }
    log::info(log_target::service, "relay_daemon_restart: received request", {{"target", target_node_id}});
    if (target == daemon.cluster->own_node_id()) {
        co_await restart_self(daemon);
        co_return ack(target_node_id, true, "restarting");
    }
    try {
        PeerAsk ask{wire::PeerMessageKind::RestartNodeAck, std::chrono::seconds(15),
                    "a restart of {} is already in progress", "target peer disconnected before sending RestartNodeAck"};
        auto answer = co_await daemon.cluster->ask<wire::PeerMessageKind::RestartNode>(*target, {}, std::move(ask));
        log::info(log_target::service, "relay_daemon_restart: ack received",
                  {{"target", target_node_id}, {"ok", answer.ok}, {"msg", answer.message}});
        co_return ack(target_node_id, answer.ok, answer.message);
    } catch (const std::exception& e) {
        log::warn(log_target::service, "relay_daemon_restart: failed",
                  {{"target", target_node_id}, {"error", e.what()}});
        co_return ack(target_node_id, false, std::string("Relay failed: ") + e.what());
    }
}

}  // namespace velk::service
