#pragma once
// GET /metrics: the daemon's gauges for a monitoring system holding the daemon or cluster token.
#include <memory>

#include "daemon/net/router.hpp"

namespace velk::rpc {
struct DaemonState;
}

namespace velk::metrics {

net::Handler make_metrics_handler(std::shared_ptr<rpc::DaemonState> state);

}  // namespace velk::metrics
