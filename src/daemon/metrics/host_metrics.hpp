#pragma once
// The last hour of this host's figures: a ring of samples appended by the collector thread and
// read by requests (the whole history) and by peers' node cards (newest sample and averages).
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "wire/cluster.hpp"

namespace velk::metrics {

// One hour at one sample every 10 s.
inline constexpr std::size_t kHostMetricsCapacity = 360;

class HostMetrics {
public:
    HostMetrics();
    // Drops the oldest sample once the ring is full.
    void append(wire::NodeMetricsSample sample);
    // The newest sample with averages over the ring; absent while it is empty.
    std::optional<wire::NodeMetricsSummary> latest() const;
    // Every sample, oldest first.
    std::vector<wire::NodeMetricsSample> history() const;

private:
    mutable std::mutex mutex_;
    std::vector<wire::NodeMetricsSample> ring_;
    std::size_t oldest_ = 0;  // index of the oldest sample once the ring is full
};

// The ring a running daemon samples into, reachable by the other domains (the cluster status
// shows this node's own figures): set by the metrics module for its run, null otherwise.
class PublishedHostMetrics : public std::atomic<std::shared_ptr<HostMetrics>> {};
// The newest sample with averages; absent while nothing is sampled yet.
std::optional<wire::NodeMetricsSummary> latest_host_metrics(const PublishedHostMetrics& published);

// Averages over `samples` (oldest first, not empty); `current` is the last one.
wire::NodeMetricsSummary summarize_metrics_ring(const std::vector<wire::NodeMetricsSample>& samples);

}  // namespace velk::metrics
