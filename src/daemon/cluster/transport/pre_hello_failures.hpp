#pragma once
// The warnings of peer-port connections that fail before their hello (no WebSocket upgrade, gone
// or silent before the first message): at most one line per address per interval. The first
// failure of an address is logged as it comes; those that follow within the interval are counted
// and told in one line when it ends, with the number of failures the line stands for (`count`).
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "daemon/core/damped_lines.hpp"

namespace velk::cluster {

inline constexpr std::chrono::seconds kPreHelloLogInterval{10};

class PreHelloFailures {
public:
    explicit PreHelloFailures(std::chrono::milliseconds interval = kPreHelloLogInterval)
        : lines_(std::make_shared<DampedLines>(interval)) {}

    // A connection from `source` (its IP address, or its whole text for a tunnel peer), known as
    // `addr`, failed with `why`; `error` is the cause, when there is one. The interval's timer
    // runs on `executor`.
    void failed(const boost::asio::any_io_executor& executor, const std::string& source, const std::string& addr,
                const std::string& why, const std::string& error = {});

private:
    std::shared_ptr<DampedLines> lines_;
};

}  // namespace velk::cluster
