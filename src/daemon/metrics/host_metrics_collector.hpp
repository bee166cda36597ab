#pragma once
// The thread "velk-metrics": one host sample every 10 s into the ring, off the async runtimes
// because the /proc and statvfs reads block.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velk::metrics {

class HostMetrics;

class HostMetricsCollector {
public:
    // Starts the thread; throws when it cannot be started.
    HostMetricsCollector(std::shared_ptr<HostMetrics> ring, std::chrono::milliseconds period);
    // Stops and joins the thread.
    ~HostMetricsCollector();
    HostMetricsCollector(const HostMetricsCollector&) = delete;
    HostMetricsCollector& operator=(const HostMetricsCollector&) = delete;

private:
    void run();
    // Waits `d` unless stopped first; false once stopped.
    bool wait(std::chrono::milliseconds d);

    std::shared_ptr<HostMetrics> ring_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velk::metrics
