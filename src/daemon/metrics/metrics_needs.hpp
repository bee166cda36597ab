#pragma once
// What the metrics module reaches of the daemon.
#include <atomic>
#include <chrono>
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
namespace rpc {
class RouteDoor;
}
namespace sessions {
class SessionLookups;
}
}  // namespace velk

namespace velk::metrics {

class PublishedHostMetrics;

struct MetricsNeeds {
    // Where the other domains find this run's ring.
    std::shared_ptr<PublishedHostMetrics> published;
    // What /metrics reports, and who may read it.
    std::shared_ptr<const rpc::RouteDoor> door;
    std::chrono::steady_clock::time_point started_at;
    // Absent on a daemon that runs no sessions.
    std::shared_ptr<const sessions::SessionLookups> sessions;
    std::shared_ptr<ClusterLink> cluster;
    std::shared_ptr<const std::atomic<bool>> draining;
};

}  // namespace velk::metrics
