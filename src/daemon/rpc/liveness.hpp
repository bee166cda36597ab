#pragma once
// Liveness of client connections: the pong-gap tracker, net of host stalls, and the daemon-wide
// host stall monitor that measures those stalls.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "daemon/rpc/liveness_timing.hpp"
#include "util/awaitable.hpp"

namespace velk::rpc {

using HostStallCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

class PongTracker {
public:
    using Clock = std::chrono::steady_clock;

    explicit PongTracker(HostStallCounter stall, Clock::time_point now = Clock::now());

    void record_pong(Clock::time_point now = Clock::now());
    // Time since the last pong less the host stall accrued since, never below zero.
    Clock::duration gap(Clock::time_point now = Clock::now()) const;
    // Strictly longer than `threshold`.
    bool gap_exceeds(Clock::duration threshold, Clock::time_point now = Clock::now()) const;
    // Whole seconds of host stall since the last pong.
    std::uint64_t stall_since_pong() const;

private:
    std::chrono::milliseconds stalled() const;

    HostStallCounter stall_;
    Clock::time_point last_pong_;
    std::uint64_t stall_at_pong_ms_;
};

// The cumulative memory-pressure stall ("some ... total=") of /proc/pressure/memory-like text.
std::optional<std::uint64_t> parse_memory_pressure_total(std::string_view text);
// Reads /proc/pressure/memory; nothing when it is missing or unreadable.
std::optional<std::uint64_t> read_memory_pressure_total();

// The stall of one 250 ms tick: the larger of the wake-up's lateness and the pressure growth;
// returns the milliseconds to add (0 below 150 ms).
std::uint64_t stall_to_add(std::chrono::nanoseconds lateness, std::optional<std::uint64_t> prev_pressure_us,
                           std::optional<std::uint64_t> new_pressure_us);

// Who reads the host stall (each connection's tracker, a cluster node's peer deadlines): the
// monitor measures only while somebody does, so a daemon at rest does not wake four times a
// second for nobody. A reader counts the stall from its own start, so what went unmeasured
// before it came is nothing to it.
class HostStallReaders : public std::enable_shared_from_this<HostStallReaders> {
public:
    // A reader, for as long as the hold lives.
    std::shared_ptr<void> hold();
    bool any() const { return count_.load() > 0; }
    // The monitor's: `wake` runs (on the thread that took the first hold) when the first reader
    // comes after none.
    void on_first(std::function<void()> wake);

private:
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
    std::function<void()> wake_;
};

// Starts the monitor on `executor`; it runs until the returned function is called, measuring
// while `readers` has any.
std::function<void()> spawn_stall_monitor(boost::asio::any_io_executor executor, HostStallCounter counter,
                                          std::shared_ptr<HostStallReaders> readers);

}  // namespace velk::rpc

namespace velk {
class AuthRateLimiter;
}

namespace velk::rpc {

// Evicts stale failed-auth records at start-up and every 6000 s after.
std::function<void()> spawn_auth_rate_limit_eviction(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<AuthRateLimiter> limiter);

}  // namespace velk::rpc
