#pragma once
// The waits of one peer address's reconnect loop. They start at 10 s and double, capped at 300 s;
// after four failed dials in a row the peer is presumed offline and the cap rises to 1,800 s
// (300 s for an address reached through the relay tunnel). A successful connect starts again.
// In reconnect mode (a loop started on a running node) each wait comes before its dial, the
// first one included, instead of after the failure; a loop for a member another node just told
// of dials it at once, and waits before each later dial.
// A direct link that stood and was lost is dialled again once after a second, given 3 s: its
// peer answered moments ago, so a cut link whose peer is up comes back at once. When that dial
// fails too, the peer is away (asleep, stopped, refusing us) and the schedule starts over at
// 10 s, capped at a minute from then on: it is most likely back within minutes, and a peer that
// does not dial us itself is found again only by this loop. Only while nothing on the path
// answers at all (not even with a connection: a cut network) is it dialled every second on, for
// the next 60 dials: that tells nothing of the peer, and a healed cut is linked again at once.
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
    static constexpr std::chrono::seconds kRedial{1};
    static constexpr std::chrono::seconds kLostCap{60};
    static constexpr std::uint32_t kRedials = 60;
    static constexpr std::chrono::seconds kDialLimit{20};
    static constexpr std::chrono::seconds kRedialLimit{3};

    explicit ReconnectBackoff(bool tunnel, bool reconnect_mode = false, bool first_dial_at_once = false)
        : tunnel_(tunnel),
          offline_cap_(tunnel ? kCap : kOfflineCap),
          reconnect_mode_(reconnect_mode),
          at_once_(first_dial_at_once) {}

    // The wait right before a dial: the back-off in reconnect mode, else none.
    std::chrono::seconds before_dial() {
        if (std::exchange(at_once_, false)) return std::chrono::seconds{0};
        if (!reconnect_mode_) return std::chrono::seconds{0};
        return redial_ ? kRedial : wait_;
    }
    // How long the next dial may take to connect and upgrade.
    std::chrono::seconds dial_limit() const { return redial_ ? kRedialLimit : kDialLimit; }
    // Each yields the wait that follows it (none in reconnect mode) and lengthens the back-off.
    // A dial or hello that failed; counts towards presuming the peer offline. `unreached`: the
    // dial's connection was never made.
    std::chrono::seconds failed(bool unreached = false);
    // The peer refused our cluster token (not counted as a failure).
    std::chrono::seconds rejected() {
        redial_ = false;
        return next(kCap);
    }
    // The peer's link, which this loop made or found standing, has ended.
    std::chrono::seconds disconnected();
    void connected() {
        failures_ = 0;
        redial_ = false;
        told_ = false;
        told_reason_.clear();
        wait_ = kStart;
    }
    std::uint32_t failures() const { return failures_; }

    // How a failed dial is told, once failed() counted it: the first failure of a peer that was
    // linked as a warning, and the dials after it at debug until the peer is back; a reason the
    // dial gave for refusing the peer (a certificate, a port: `reason`, empty when it gave none)
    // as a warning the first time it comes in that outage, in place of the failure. A peer not
    // reached yet is told at its first failure, with the reason when there is one.
    struct Telling {
        bool warn_reason = false;
        bool warn_failure = false;
        bool presumed_offline = false;
    };
    Telling tell_failure(std::string_view reason);

private:
    std::chrono::seconds next(std::chrono::seconds cap);
    std::chrono::seconds cap() const;

    bool tunnel_;
    std::chrono::seconds offline_cap_;
    bool reconnect_mode_;
    bool at_once_;
    std::chrono::seconds wait_ = kStart;
    std::uint32_t failures_ = 0;
    bool redial_ = false;        // the quick dial after a lost link is next
    std::uint32_t redials_ = 0;  // quick dials left while the path answers nothing
    bool lost_ = false;          // a link of the peer stood once and ended
    bool told_ = false;          // this outage's warning is written
    std::string told_reason_;    // the refusal this outage last warned of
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
