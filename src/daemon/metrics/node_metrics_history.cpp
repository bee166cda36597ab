#include "daemon/metrics/node_metrics_history.hpp"

#include "daemon/metrics/host_metrics.hpp"

namespace velk::metrics {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// The router sends a request naming another member there; served here, it names this node.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetNodeMetricsHistory>> node_metrics_history(
    std::shared_ptr<HostMetrics> ring, rpc::Request req) {
    const auto& request = req.as<cm::GetNodeMetricsHistory>();
    co_return sm::NodeMetricsHistory{request.node_id, ring->history()};
}

}  // namespace velk::metrics
