#include "daemon/core/log_file_queue.hpp"

#include <pthread.h>

#include <string_view>
#include <vector>

namespace velk::log {

LogFileQueue::LogFileQueue(std::unique_ptr<RotatingLogWriter> writer, std::size_t max_lines)
    : writer_(std::move(writer)), max_lines_(max_lines ? max_lines : 1), thread_([this] { run(); }) {}

LogFileQueue::~LogFileQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    waiting_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void LogFileQueue::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= max_lines_) {
            lines_.pop_front();
            ++dropped_;
            ++reached_;
        }
        lines_.push_back(std::move(line));
        ++pushed_;
    }
    waiting_.notify_one();
}

bool LogFileQueue::flush_and_wait(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    const auto target = pushed_;
    return written_.wait_for(lock, deadline, [&] { return reached_ >= target; });
}

std::uint64_t LogFileQueue::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LogFileQueue::run() {
    ::pthread_setname_np(::pthread_self(), "velk-log");
    std::deque<std::string> batch;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            waiting_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
            if (lines_.empty()) return;  // stopping, and all was written
            batch.swap(lines_);
        }
        for (const auto& line : batch) {
            std::string_view rest(line);
            while (!rest.empty()) {
                std::error_code ec;
                const auto n = writer_->write(rest, ec);
                if (ec || n == 0) break;  // the rest of this line is lost
                rest.remove_prefix(n);
            }
        }
        {
            std::lock_guard lock(mutex_);
            reached_ += batch.size();
        }
        written_.notify_all();
        batch.clear();
    }
}

}  // namespace velk::log
