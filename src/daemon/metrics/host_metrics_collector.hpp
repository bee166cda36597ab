#pragma once
// One host sample every 10 s into the ring, taken on the blocking pool (the /proc and statvfs
// reads block) by a timer of the pool's own lasting thread: no thread waits for it in between.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace velk::metrics {

class HostMetrics;

class HostMetricsCollector {
public:
    // Starts sampling on `blocking` (an executor of the blocking pool).
    HostMetricsCollector(std::shared_ptr<HostMetrics> ring, std::chrono::milliseconds period,
                         boost::asio::any_io_executor blocking);
    // Stops: no sample is taken after it returns but the one under way, if any.
    ~HostMetricsCollector();
    HostMetricsCollector(const HostMetricsCollector&) = delete;
    HostMetricsCollector& operator=(const HostMetricsCollector&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velk::metrics
