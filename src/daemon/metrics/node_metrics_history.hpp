#pragma once
// GetNodeMetricsHistory: this node's host samples, or the named member's, asked for over the cluster.

#include <memory>

#include "daemon/rpc/handler_table.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"

namespace velk::metrics {

class HostMetrics;

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetNodeMetricsHistory>> node_metrics_history(
    std::shared_ptr<HostMetrics> ring, rpc::Request req);

}  // namespace velk::metrics
