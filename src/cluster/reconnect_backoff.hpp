#pragma once
// The waits of one peer address's reconnect loop. They start at 10 s and double, capped at 300 s;
// after four failed dials in a row the peer is presumed offline and the cap rises to 1,800 s
// (300 s for an address reached through the relay tunnel). A successful connect starts again.
#include <chrono>
#include <cstdint>

namespace velk::cluster {

class ReconnectBackoff {
public:
    static constexpr std::chrono::seconds kStart{10};
    static constexpr std::chrono::seconds kCap{300};
    static constexpr std::chrono::seconds kOfflineCap{1800};
    static constexpr std::uint32_t kOfflineAfter = 4;

    explicit ReconnectBackoff(bool tunnel) : offline_cap_(tunnel ? kCap : kOfflineCap) {}

    // Each yields the wait before the next dial and lengthens the one after.
    // A dial or hello that failed; counts towards presuming the peer offline.
    std::chrono::seconds failed();
    // The peer refused our cluster token (not counted as a failure).
    std::chrono::seconds rejected() { return next(kCap); }
    // The link that a dial made has ended.
    std::chrono::seconds disconnected() { return next(kCap); }
    void connected() {
        failures_ = 0;
        wait_ = kStart;
    }
    std::uint32_t failures() const { return failures_; }

private:
    std::chrono::seconds next(std::chrono::seconds cap);

    std::chrono::seconds offline_cap_;
    std::chrono::seconds wait_ = kStart;
    std::uint32_t failures_ = 0;
};

}  // namespace velk::cluster
