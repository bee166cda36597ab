#pragma once
// The warnings of peer-port connections that fail before their hello (no WebSocket upgrade, gone
// or silent before the first message): at most one line per address per interval. The first
// failure of an address is logged as it comes; those that follow within the interval are counted
// and told in one line when it ends, with the number of failures the line stands for (`count`).
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velk::cluster {

inline constexpr std::chrono::seconds kPreHelloLogInterval{10};

class PreHelloFailures : public std::enable_shared_from_this<PreHelloFailures> {
public:
    explicit PreHelloFailures(std::chrono::milliseconds interval = kPreHelloLogInterval) : interval_(interval) {}

    // A connection from `source` (its IP address, or its whole text for a tunnel peer), known as
    // `addr`, failed with `why`; `error` is the cause, when there is one. The interval's timer
    // runs on `executor`.
    void failed(const boost::asio::any_io_executor& executor, const std::string& source, const std::string& addr,
                const std::string& why, const std::string& error = {});

private:
    struct Window {
        std::size_t held = 0;  // failures since the last line
        std::string why, addr, error;
    };
    void wait_window(boost::asio::any_io_executor executor, const std::string& source);
    void window_ended(const boost::asio::any_io_executor& executor, const std::string& source);

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::map<std::string, Window> open_;  // by source, while its interval runs
};

}  // namespace velk::cluster
