#pragma once
// The thread "velk-metrics": one host sample every 10 s into the ring, off the async runtimes
// because the /proc and statvfs reads block. What else must run now and then at rest runs there
// after each sample (`after_sample`), so that it wakes no other thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velk::metrics {

class HostMetrics;

class HostMetricsCollector {
public:
    // Starts the thread; throws when it cannot be started.
    HostMetricsCollector(std::shared_ptr<HostMetrics> ring, std::chrono::milliseconds period,
                         std::function<void()> after_sample = {});
    // Stops and joins the thread.
    ~HostMetricsCollector();
    HostMetricsCollector(const HostMetricsCollector&) = delete;
    HostMetricsCollector& operator=(const HostMetricsCollector&) = delete;

private:
    void run();
    // Waits till `at` unless stopped first; false once stopped.
    bool wait_until(std::chrono::steady_clock::time_point at);

    std::shared_ptr<HostMetrics> ring_;
    std::chrono::milliseconds period_;
    std::function<void()> after_sample_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velk::metrics
