#pragma once
// Log lines that anyone who reaches a door can make the daemon write (a failed guess, a refused
// connection): at most one per key (a source and what happened) per interval. The first of a key
// is written as it comes; those that follow within the interval are counted, and the last of them
// is written when the interval ends, with the number of events the line stands for. A key that
// goes on firing gets one line per interval; one that fell quiet is forgotten.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velk {

class DampedLines : public std::enable_shared_from_this<DampedLines> {
public:
    // Writes the line, saying it stands for `count` events.
    using Write = std::function<void(std::size_t count)>;

    explicit DampedLines(std::chrono::milliseconds interval) : interval_(interval) {}

    // One event of `key`; its interval's timer runs on `executor`.
    void note(const boost::asio::any_io_executor& executor, const std::string& key, Write write);

private:
    struct Window {
        std::size_t held = 0;  // events since the last line
        Write last;            // the line of the latest of them
    };
    void wait_window(boost::asio::any_io_executor executor, const std::string& key);
    void window_ended(const boost::asio::any_io_executor& executor, const std::string& key);

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Window> open_;  // by key, while its interval runs
};

}  // namespace velk
