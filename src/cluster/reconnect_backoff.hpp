#pragma once
// The waits of one peer address's reconnect loop. They start at 10 s and double, capped at 300 s;
// after four failed dials in a row the peer is presumed offline and the cap rises to 1,800 s
// (300 s for an address reached through the relay tunnel). A successful connect starts again.
// In reconnect mode (a loop started on a running node) each wait comes before its dial, the
// first one included, instead of after the failure.
#include <chrono>
#include <cstdint>

namespace velk::cluster {

class ReconnectBackoff {
public:
    static constexpr std::chrono::seconds kStart{10};
    static constexpr std::chrono::seconds kCap{300};
    static constexpr std::chrono::seconds kOfflineCap{1800};
    static constexpr std::uint32_t kOfflineAfter = 4;

    explicit ReconnectBackoff(bool tunnel, bool reconnect_mode = false)
        : offline_cap_(tunnel ? kCap : kOfflineCap), reconnect_mode_(reconnect_mode) {}

    // The wait right before a dial: the back-off in reconnect mode, else none.
    std::chrono::seconds before_dial() const { return reconnect_mode_ ? wait_ : std::chrono::seconds{0}; }
    // Each yields the wait that follows it (none in reconnect mode) and lengthens the back-off.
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
    bool reconnect_mode_;
    std::chrono::seconds wait_ = kStart;
    std::uint32_t failures_ = 0;
};

}  // namespace velk::cluster
