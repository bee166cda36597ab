#include "daemon/metrics/node_metrics_history.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/rpc/forwarding.hpp"

namespace velk::metrics {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

asio::awaitable<Replies> node_metrics_history(std::shared_ptr<HostMetrics> ring, rpc::Request req) {
    const auto& request = req.as<cm::GetNodeMetricsHistory>();
    auto& cluster = *req.state->cluster;
    const bool other_node = cluster.is_clustered() && cluster.own_node_id() != request.node_id;
    if (!other_node) co_return Replies{sm::NodeMetricsHistory{request.node_id, ring->history()}};

    // The member answers with its own history; node_id travels unchanged so it recognises itself.
    auto outcome = co_await server::forward_client_request(cluster, request.node_id, req.message);
    using Failure = server::ForwardOutcome::Failure;
    switch (outcome.failure) {
        case Failure::none:
            co_return std::move(outcome.replies);
        case Failure::serialize:
            log::warn(log_target::metrics_node_metrics_history, "failed to serialize GetNodeMetricsHistory",
                      {{"error", outcome.cause}});
            break;
        case Failure::not_clustered:
        case Failure::reach:
            log::debug(log_target::metrics_node_metrics_history, "failed to reach peer for metrics history",
                       {{"node_id", request.node_id.to_string()}, {"error", outcome.cause}});
            break;
        case Failure::parse:
            log::warn(log_target::metrics_node_metrics_history, "failed to parse peer NodeMetricsHistory response",
                      {{"error", outcome.cause}});
            break;
    }
    co_return Replies{sm::NodeMetricsHistory{request.node_id, {}}};
}

}  // namespace velk::metrics
