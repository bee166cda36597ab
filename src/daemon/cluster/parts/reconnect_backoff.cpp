/*
 * Turns the outcomes of one address's dial loop into waits and into what is warned of. The loop
 * reports through failed(), rejected(), connected() and disconnected(), which move the shared
 * wait, failure count and flags; tell_failure() reads these, so it must follow failed(). Two free
 * functions help decide whether and where to dial.
 */
#include "daemon/cluster/parts/reconnect_backoff.hpp"

#include <algorithm>
#include <utility>

namespace velk::cluster {

std::chrono::seconds ReconnectBackoff::failed(bool unreached) {
    ++failures_;
    if (redial_ && unreached && redials_ > 0) {
        --redials_;
        return reconnect_mode_ ? std::chrono::seconds{0} : kRedial;
    }
    if (std::exchange(redial_, false)) {
        // The peer is away: the schedule starts over.
        wait_ = kStart;
        if (reconnect_mode_) return std::chrono::seconds{0};
    }
    return next(cap());
}

std::chrono::seconds ReconnectBackoff::disconnected() {
    // A lost tunnel link gets no quick redial and leaves lost_ unset, so it stays on the plain
    // doubling schedule.
    if (tunnel_) return next(kCap);
    lost_ = true;
    redial_ = true;
    redials_ = kRedials;
    told_ = false;
    told_reason_.clear();
    wait_ = kStart;
    return reconnect_mode_ ? std::chrono::seconds{0} : kRedial;
}

ReconnectBackoff::Telling ReconnectBackoff::tell_failure(std::string_view reason) {
    Telling telling;
    // A peer not reached since the start is told at its first failure (with the refusal, when
    // the dial gave one): a member restarted while another is down wrote it at each of its dials.
    if (!lost_ && !reconnect_mode_) {
        telling.warn_reason = telling.warn_failure = !told_;
        told_ = true;
        // Equality makes this true at the fourth failure in a row alone, not at each one after it.
        telling.presumed_offline = failures_ == kOfflineAfter;
        return telling;
    }
    if (!reason.empty()) {
        telling.warn_reason = reason != told_reason_;
        told_reason_ = reason;
        // A told reason counts as the outage's warning, so a later failure without one is not
        // warned of again.
        told_ = true;
        return telling;
    }
    telling.warn_failure = lost_ && !told_;
    told_ = told_ || lost_;
    return telling;
}

std::chrono::seconds ReconnectBackoff::cap() const {
    if (lost_ && !tunnel_) return kLostCap;
    return failures_ >= kOfflineAfter ? offline_cap_ : kCap;
}

// Returns the wait as it stood and doubles it for the next time: under a cap of 60 s the waits run
// 10, 20, 40, 60. In reconnect mode the result is zero, but wait_ still grows, and before_dial()
// hands it out.
std::chrono::seconds ReconnectBackoff::next(std::chrono::seconds cap) {
    const auto wait = wait_;
    wait_ = std::min(wait_ * 2, cap);
    return reconnect_mode_ ? std::chrono::seconds{0} : wait;
}

bool linked_elsewhere(std::string_view addr, const std::optional<std::string>& link_addr) {
    if (!link_addr) return false;
    return !is_tunnel_address(addr) || is_tunnel_address(*link_addr);
}

std::optional<std::string> tunnel_address_to_dial(const std::optional<std::string>& peer_endpoint,
                                                  const std::optional<std::string>& own_endpoint,
                                                  std::string_view link_addr) {
    if (!peer_endpoint || (own_endpoint && *own_endpoint == *peer_endpoint)) return std::nullopt;
    std::string addr = "tunnel:" + *peer_endpoint;
    if (addr == link_addr) return std::nullopt;
    return addr;
}

}  // namespace velk::cluster
