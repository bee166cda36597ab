#include "daemon/metrics/host_metrics_collector.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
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

// Shared with the timer's completions, which may outlive the collector by one sample.
struct HostMetricsCollector::State : std::enable_shared_from_this<State> {
    State(std::shared_ptr<HostMetrics> r, std::chrono::milliseconds p, const boost::asio::any_io_executor& ex)
        : ring(std::move(r)), period(p), timer(ex) {}

    // The sampler primes its readings; the first sample follows a settle and a period.
    void start() {
        try {
            sampler.emplace();
        } catch (const std::exception& e) {
            log::warn(log_target::metrics_host_metrics, "failed to start host metrics probe", {{"error", e}});
            return;
        }
        std::lock_guard lock(mutex);
        next = std::chrono::steady_clock::now() + kSettle + period;
        arm();
    }

    // The mutex is held.
    void arm() {
        if (stopped) return;
        timer.expires_at(next);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->take();
        });
    }

    void take() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
        }
        try {
            ring->append(sampler->sample());
        } catch (const std::exception& e) {
            log::warn(log_target::metrics_host_metrics, "failed to take host metrics sample", {{"error", e}});
        }
        std::lock_guard lock(mutex);
        // A fixed rate: a sample late for a stall is followed by the next on time.
        next += period;
        const auto now = std::chrono::steady_clock::now();
        while (next <= now) next += period;
        arm();
    }

    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        timer.cancel();
    }

    const std::shared_ptr<HostMetrics> ring;
    const std::chrono::milliseconds period;
    std::optional<HostSampler> sampler;  // the timer's thread's alone
    std::mutex mutex;                    // over the timer and `stopped`
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point next{};
    bool stopped = false;
};

HostMetricsCollector::HostMetricsCollector(std::shared_ptr<HostMetrics> ring, std::chrono::milliseconds period,
                                           boost::asio::any_io_executor blocking)
    : state_(std::make_shared<State>(std::move(ring), period, blocking)) {
    boost::asio::post(blocking, [state = state_] { state->start(); });
}

HostMetricsCollector::~HostMetricsCollector() { state_->stop(); }

}  // namespace velk::metrics
