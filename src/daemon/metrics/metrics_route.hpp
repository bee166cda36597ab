#pragma once
// GET /metrics: the daemon's gauges for a monitoring system holding the daemon or cluster token.
#include <memory>

#include "daemon/metrics/metrics_needs.hpp"
#include "daemon/net/router.hpp"

namespace velk::metrics {

net::Handler make_metrics_handler(NeedsOf<MetricsNeeds> needs);

}  // namespace velk::metrics
