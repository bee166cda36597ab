#include "daemon/metrics/host_metrics_collector.hpp"

#include <pthread.h>

#include <optional>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/metrics/host_sampler.hpp"

namespace velk::metrics {

namespace {
// The first readings settle before the sampling rhythm starts; the first sample covers both waits.
constexpr std::chrono::milliseconds kSettle{200};
}  // namespace

HostMetricsCollector::HostMetricsCollector(std::shared_ptr<HostMetrics> ring, std::chrono::milliseconds period,
                                           std::function<void()> after_sample)
    : ring_(std::move(ring)), period_(period), after_sample_(std::move(after_sample)), thread_([this] { run(); }) {}

HostMetricsCollector::~HostMetricsCollector() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool HostMetricsCollector::wait_until(std::chrono::steady_clock::time_point at) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, at, [this] { return stopping_; });
}

void HostMetricsCollector::run() {
    ::pthread_setname_np(::pthread_self(), "velk-metrics");
    std::optional<HostSampler> sampler;
    try {
        sampler.emplace();
    } catch (const std::exception& e) {
        // The ring stays empty; what runs after each sample still runs.
        log::warn(log_target::metrics_host_metrics, "failed to start host metrics probe", {{"error", e}});
    }
    auto next = std::chrono::steady_clock::now() + kSettle + period_;
    while (wait_until(next)) {
        if (sampler) {
            try {
                ring_->append(sampler->sample());
            } catch (const std::exception& e) {
                log::warn(log_target::metrics_host_metrics, "failed to take host metrics sample", {{"error", e}});
            }
        }
        if (after_sample_) after_sample_();
        // A pass that overran (a stopped process, a suspended machine) skips the periods it missed.
        const auto now = std::chrono::steady_clock::now();
        next += period_;
        while (next <= now) next += period_;
    }
}

}  // namespace velk::metrics
