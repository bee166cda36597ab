/*
 * Hands out the wait held before doubling it, so failures in a row outside reconnect mode give 10,
 * 20, 40, 80 and 160 s.
 */
#include "cluster/reconnect_backoff.hpp"

#include <algorithm>

namespace velk::cluster {

std::chrono::seconds ReconnectBackoff::failed() {
    ++failures_;
    // The fourth failure already uses the higher cap. Off the tunnel the stored wait goes 160,
    // 320, 640; a later rejection or disconnect, capped at 300, pulls it back down.
    return next(failures_ >= kOfflineAfter ? offline_cap_ : kCap);
}

std::chrono::seconds ReconnectBackoff::next(std::chrono::seconds cap) {
    const auto wait = wait_;
    wait_ = std::min(wait_ * 2, cap);
    return reconnect_mode_ ? std::chrono::seconds{0} : wait;
}

}  // namespace velk::cluster
