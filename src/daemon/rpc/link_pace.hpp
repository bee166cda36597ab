#pragma once
// How much of a client's session output may wait on its way to it, from what its link carries.
// A client that keeps up is not held to anything. One whose link holds output back (the kernel
// keeps bytes for it that it does not take) is measured, by what its end acknowledges: what then
// waits for it in the connection's queue and in the kernel is held to what it takes in a moment,
// so that the rest waits in its streams, where a backlog it cannot take in time is let go for the
// present. A client that stops reading is not slow but away: that is not measured.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "daemon/net/client_socket.hpp"

namespace velk::rpc {

class LinkPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kSampleEvery = std::chrono::milliseconds(100);
    // What may wait for a measured client in its queue, and in the kernel, each: what its link
    // carries in this long.
    static constexpr std::chrono::milliseconds kWaiting{250};
    static constexpr std::uint64_t kLeast = 16 * 1024;
    // Links faster than this are not held: a client there has the connection's full allowance.
    static constexpr double kFast = 8e6;
    // Until a link is measured, or has carried kFirstProof without being held back, no more than
    // this waits for it in the queue, and in the kernel unsent: a slow one then does not start
    // with seconds of output out of reach.
    static constexpr std::uint64_t kFirst = 256 * 1024;
    static constexpr std::uint64_t kFirstProof = 4 * 1024 * 1024;

    // `full`: what may wait in the queue of a client that is not held.
    explicit LinkPace(std::uint64_t full) : full_(full) {}

    // Looks at the socket once a sample is due; on the socket's executor.
    void sample(net::ClientSocket& socket, Clock::time_point now);
    // What the client's link carries, bytes a second, while it is slower than kFast.
    std::optional<double> slow_rate() const { return rate_ && *rate_ < kFast ? rate_ : std::nullopt; }
    // Bytes of output that may wait in the connection's queue.
    std::uint64_t window() const;

private:
    struct Sample {
        Clock::time_point at;
        platform::TcpSendQueue queue;
    };
    // What the kernel may keep unsent for the link, as measured (0: no bound).
    std::uint64_t unsent_bound() const;

    const std::uint64_t full_;
    Clock::time_point next_sample_{};
    std::optional<Sample> last_;
    // The rates measured lately, and what the link carries by them (kept while it is not held).
    std::deque<std::pair<Clock::time_point, double>> measured_;
    std::optional<double> rate_;
    std::optional<std::uint64_t> first_acked_;  // what its end had taken when first looked at
    bool kept_up_ = false;
    std::optional<std::uint64_t> unsent_;  // the bound set on the socket
};

}  // namespace velk::rpc
