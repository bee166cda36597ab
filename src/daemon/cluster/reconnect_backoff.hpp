#pragma once
// The waits of one peer address's reconnect loop. They start at 10 s and double, capped at 300 s;
// after four failed dials in a row the peer is presumed offline and the cap rises to 1,800 s
// (300 s for an address reached through the relay tunnel). A successful connect starts again.
// In reconnect mode (a loop started on a running node) each wait comes before its dial, the
// first one included, instead of after the failure; a loop for a member another node just told
// of dials it at once, and waits before each later dial.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::cluster {

class ReconnectBackoff {
public:
    static constexpr std::chrono::seconds kStart{10};
    static constexpr std::chrono::seconds kCap{300};
    static constexpr std::chrono::seconds kOfflineCap{1800};
    static constexpr std::uint32_t kOfflineAfter = 4;

    explicit ReconnectBackoff(bool tunnel, bool reconnect_mode = false, bool first_dial_at_once = false)
        : offline_cap_(tunnel ? kCap : kOfflineCap), reconnect_mode_(reconnect_mode), at_once_(first_dial_at_once) {}

    // The wait right before a dial: the back-off in reconnect mode, else none.
    std::chrono::seconds before_dial() {
        if (std::exchange(at_once_, false)) return std::chrono::seconds{0};
        return reconnect_mode_ ? wait_ : std::chrono::seconds{0};
    }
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
    bool at_once_;
    std::chrono::seconds wait_ = kStart;
    std::uint32_t failures_ = 0;
};

// How often a loop whose peer is linked another way looks again.
inline constexpr std::chrono::seconds kLinkedElsewhereRecheck{10};

// A peer reached through the tunnel is addressed as this prefix and its endpoint id.
inline constexpr std::string_view kTunnelPrefix = "tunnel:";
inline bool is_tunnel_address(std::string_view addr) { return addr.starts_with(kTunnelPrefix); }

// Whether the loop of `addr` finds its peer linked already, given the address of the link
// registered under the peer's node id (none without one). A tunnel loop counts only a tunnel
// link: a direct one is to be replaced by the tunnel link it dials.
bool linked_elsewhere(std::string_view addr, const std::optional<std::string>& link_addr);

// The tunnel address to dial a peer at once its hello named its endpoint: none without one,
// for this node's own endpoint, or when `link_addr` is that address already.
std::optional<std::string> tunnel_address_to_dial(const std::optional<std::string>& peer_endpoint,
                                                  const std::optional<std::string>& own_endpoint,
                                                  std::string_view link_addr);

}  // namespace velk::cluster
