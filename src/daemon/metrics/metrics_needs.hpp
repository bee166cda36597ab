#pragma once
// What the metrics module reaches of the daemon.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk::metrics {

class PublishedHostMetrics;

struct MetricsNeeds {
    // Where the other domains find this run's ring.
    std::shared_ptr<PublishedHostMetrics> published;
};

}  // namespace velk::metrics
