#pragma once
// The lines bound for the log file, written in order by the thread "velk-log", which sleeps for
// as long as none waits (a worker that looked every few seconds woke a daemon at rest for it).
// At most `max_lines` wait: past that the oldest waiting line is dropped, so a flood of lines
// never holds up the threads that log them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/core/rotating_log_writer.hpp"

namespace velk::log {

class LogFileQueue {
public:
    // Starts the thread; throws when it cannot be started.
    LogFileQueue(std::unique_ptr<RotatingLogWriter> writer, std::size_t max_lines);
    // Writes what waits, then joins the thread.
    ~LogFileQueue();
    LogFileQueue(const LogFileQueue&) = delete;
    LogFileQueue& operator=(const LogFileQueue&) = delete;

    void push(std::string line);
    // Waits until every line pushed before the call is written (or dropped); false when
    // `deadline` passed first.
    bool flush_and_wait(std::chrono::milliseconds deadline);
    // Lines dropped because too many waited.
    std::uint64_t dropped() const;

private:
    void run();

    std::unique_ptr<RotatingLogWriter> writer_;  // the thread's alone
    const std::size_t max_lines_;
    mutable std::mutex mutex_;
    std::condition_variable waiting_;  // lines to write, or the end
    std::condition_variable written_;  // `reached_` moved
    std::deque<std::string> lines_;
    std::uint64_t pushed_ = 0;   // lines pushed so far
    std::uint64_t reached_ = 0;  // of those, the ones written or dropped
    std::uint64_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velk::log
