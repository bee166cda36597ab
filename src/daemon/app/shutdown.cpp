#include "daemon/app/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "platform/service_manager.hpp"

namespace velk {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

asio::awaitable<void> shutdown_signal() {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::signal_set signals(ex);
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    int signal = SIGINT;
    if (!ec) {
        auto [wait_ec, got] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        // Given up for another reason to stop (a restart, an update): no signal came.
        if (wait_ec == asio::error::operation_aborted) co_return;
        if (!wait_ec) signal = got;
    }
    // A listener that cannot be installed counts as a stop, as the wait must end somehow.
    if (signal == SIGTERM)
        log::info(log_target::lifecycle, "SIGTERM received, shutting down");
    else
        log::info(log_target::lifecycle, "ctrl+c received, shutting down");
}

namespace {

// A limit too large to add to the clock means none.
std::optional<std::chrono::steady_clock::time_point> drain_deadline(std::uint64_t secs) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
    if (secs >= static_cast<std::uint64_t>(room)) return std::nullopt;
    return now + seconds(static_cast<seconds::rep>(secs));
}

asio::awaitable<void> drain_cluster(Lasting<cluster::ClusterNode> node, std::uint64_t drain_timeout_secs) {
    std::optional<std::size_t> peers;
    try {
        peers = co_await node->drain(drain_deadline(drain_timeout_secs));
    } catch (const std::exception& e) {
        // Nothing may hold up the stop; a drain that failed is one that did not finish.
        log::warn(log_target::daemon, "cluster drain failed", {{"error", e.what()}});
        co_return;
    }
    if (!peers) {
        log::warn(log_target::daemon, "cluster drain timed out - some replication may be incomplete",
                  {{"timeout_secs", drain_timeout_secs}});
    } else if (*peers > 0) {
        log::info(log_target::daemon, "cluster drain complete - final snapshot sent", {{"peers", *peers}});
    }
}

}  // namespace

asio::awaitable<void> drain_for_update_handoff(std::shared_ptr<rpc::DaemonState> state,
                                               std::uint64_t drain_timeout_secs) {
    auto winner = co_await (shutdown_signal() || state->stop->handoff().wait());
    bool handoff = winner.index() == 1;
    platform::notify_service_manager("STOPPING=1");
    if (handoff && state->stop->restart_requested() && !state->stop->handoff().for_update()) {
        log::info(log_target::daemon, "restart requested - shutting down to restart");
    } else if (handoff) {
        log::info(log_target::daemon, "daemon update complete - shutting down to hand off to replacement");
    }
    state->draining->store(true);
    if (auto node = cluster::installed_cluster_node(*state)) {
        log::info(log_target::daemon, "draining cluster replication", {{"timeout_secs", drain_timeout_secs}});
        co_await drain_cluster(*node, drain_timeout_secs);
    }
    if (handoff) {
        log::info(log_target::daemon, "drain complete, handing off to replacement process");
    } else {
        log::info(log_target::daemon, "drain complete, shutting down");
    }
}

asio::awaitable<bool> end_daemon_tasks(Lasting<TaskScope> tasks, std::chrono::milliseconds limit) {
    tasks->close();
    const bool ended = co_await tasks->join_for(limit);
    if (ended) co_return true;
    log::warn(log_target::daemon, "daemon tasks still running at shutdown - cancelling them",
              {{"count", tasks->running()}});
    tasks->cancel();
    const bool ended_cancelled = co_await tasks->join_for(std::chrono::seconds(1));
    co_return ended_cancelled;
}

}  // namespace velk
