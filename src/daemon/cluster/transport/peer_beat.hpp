#pragma once
// How often a link beats, and what its far end makes of the beats. A beat costs each end a wake-up
// and a few bytes, and a node of a hundred sent and read a hundred a second, nearly all of what it
// cost at idle: a node with many links beats each of them less often, and every beat tells the far
// end the period until the next one, so that it judges the link's silence by it. A link of a far
// end that does not tell (an earlier daemon's, which allows four seconds) beats every second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace velk::cluster {

inline constexpr std::chrono::seconds kBeatPeriodMax{5};

// The period of this node's beats on a link whose far end reads it: a second up to 39 links, a
// second more for every 20, at most kBeatPeriodMax.
std::chrono::seconds beat_period(std::size_t links);

// Whether a beat of `period` on the link between `a` and `b` falls in the wall clock's second
// `second`. Both ends of a link pick the same seconds, and every node's pass comes at the turn
// of the second: a beat then crosses the far end's, and what a node hears comes at once rather
// than spread over the second, each beat waking it on its own.
bool beat_falls_in(const Uuid& a, const Uuid& b, std::int64_t second, std::chrono::seconds period);

// A link to a far end that beats, heard from by nothing for this long, is not counted on until
// it is heard again ...
std::chrono::seconds link_quiet_after(std::chrono::seconds far_period);
// ... and for this long is dead: three beats missed, and a second for the path.
std::chrono::seconds link_dead_after(std::chrono::seconds far_period);

// How often a peer that beats is sent this node's metrics: two seconds for each peer, 10-240 s.
// They are nearly all an idle link carries besides the heartbeats: a hundred peers were sent 640
// bytes each every minute, a kilobyte a second. A peer that beats is seen alive by its beats, one
// that never beats gets them every 10 s. The wedge detector allows a beating peer twice this
// between messages.
std::chrono::seconds metrics_period_to_beating(std::size_t peers);

// The payload of a beat (an unsolicited pong) telling `period`.
std::string beat_payload(std::chrono::seconds period);

struct HeardBeat {
    bool ours = false;                         // one of this daemon's, of any version
    std::optional<std::chrono::seconds> told;  // the period it tells; none from an earlier daemon
};
HeardBeat read_beat_payload(std::string_view payload);

}  // namespace velk::cluster
