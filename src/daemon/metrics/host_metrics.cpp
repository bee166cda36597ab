#include "daemon/metrics/host_metrics.hpp"

namespace velk::metrics {

namespace {

float percent(std::uint64_t used, std::uint64_t total) {
    if (total == 0) return 0.0f;
    return static_cast<float>(static_cast<double>(used) / static_cast<double>(total) * 100.0);
}

}  // namespace

HostMetrics::HostMetrics() { ring_.reserve(kHostMetricsCapacity); }

void HostMetrics::append(wire::NodeMetricsSample sample) {
    std::lock_guard lock(mutex_);
    if (ring_.size() < kHostMetricsCapacity) {
        ring_.push_back(std::move(sample));
        return;
    }
    ring_[oldest_] = std::move(sample);
    oldest_ = (oldest_ + 1) % kHostMetricsCapacity;
}

std::vector<wire::NodeMetricsSample> HostMetrics::history() const {
    std::lock_guard lock(mutex_);
    std::vector<wire::NodeMetricsSample> out;
    out.reserve(ring_.size());
    for (std::size_t i = 0; i < ring_.size(); ++i) out.push_back(ring_[(oldest_ + i) % ring_.size()]);
    return out;
}

std::optional<wire::NodeMetricsSummary> HostMetrics::latest() const {
    auto samples = history();
    if (samples.empty()) return std::nullopt;
    return summarize_metrics_ring(samples);
}

wire::NodeMetricsSummary summarize_metrics_ring(const std::vector<wire::NodeMetricsSample>& samples) {
    double cpu = 0, mem = 0, swap = 0, rx = 0, tx = 0;
    for (const auto& s : samples) {
        cpu += s.cpu_pct;
        // Each sample's percentage is rounded to 32 bits before it joins the sum.
        mem += percent(s.mem_used, s.mem_total);
        swap += percent(s.swap_used, s.swap_total);
        rx += s.net_rx_bps;
        tx += s.net_tx_bps;
    }
    const double n = static_cast<double>(samples.size());
    wire::NodeMetricsSummary out;
    out.current = samples.back();
    out.avg_cpu_pct = static_cast<float>(cpu / n);
    out.avg_mem_pct = static_cast<float>(mem / n);
    out.avg_swap_pct = static_cast<float>(swap / n);
    out.avg_net_rx_bps = rx / n;
    out.avg_net_tx_bps = tx / n;
    out.sample_count = static_cast<std::uint32_t>(samples.size());
    return out;
}

std::optional<wire::NodeMetricsSummary> latest_host_metrics(const PublishedHostMetrics& published) {
    auto ring = published.load();
    if (!ring) return std::nullopt;
    return ring->latest();
}

}  // namespace velk::metrics
