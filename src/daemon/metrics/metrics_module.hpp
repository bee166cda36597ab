#pragma once
// Host metrics: the sampler thread and its ring, and the metrics-history request.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/metrics/metrics_needs.hpp"

namespace velk::metrics {
std::unique_ptr<DaemonModule> make_metrics_module(NeedsOf<MetricsNeeds> needs);
}
