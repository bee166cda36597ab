/*
 * Turns the number of links or peers into periods, a period into the limits of silence, and a
 * period into the text of a beat and back. The limits are meant for the period the far end told,
 * as `read_beat_payload` returns it.
 */
#include "daemon/cluster/transport/peer_beat.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

namespace velk::cluster {

namespace {
constexpr std::string_view kBeatWord = "velk-beat";
}

std::chrono::seconds beat_period(std::size_t links) {
    // Whole division: 39 links give 1 s, 40 give 2 s, 100 or more 5 s.
    return std::clamp(std::chrono::seconds(static_cast<long>(links / 20)), std::chrono::seconds(1), kBeatPeriodMax);
}

bool beat_falls_in(const Uuid& a, const Uuid& b, std::int64_t second, std::chrono::seconds period) {
    const auto p = static_cast<std::uint64_t>(std::max<long>(period.count(), 1));
    // XOR gives the same key whichever end is named first.
    const std::uint64_t key = std::hash<Uuid>{}(a) ^ std::hash<Uuid>{}(b);
    // With period 3 and key 10, the beat falls in seconds 100, 103, 106: each leaves 1.
    return static_cast<std::uint64_t>(second) % p == key % p;
}

std::chrono::seconds link_quiet_after(std::chrono::seconds far_period) { return far_period + std::chrono::seconds(1); }

std::chrono::seconds link_dead_after(std::chrono::seconds far_period) {
    return 3 * far_period + std::chrono::seconds(1);
}

std::chrono::seconds metrics_period_to_beating(std::size_t peers) {
    return std::clamp(std::chrono::seconds(2 * static_cast<long>(peers)), std::chrono::seconds(10),
                      std::chrono::seconds(240));
}

std::string beat_payload(std::chrono::seconds period) {
    return std::string(kBeatWord) + " " + std::to_string(period.count());
}

HeardBeat read_beat_payload(std::string_view payload) {
    HeardBeat heard;
    if (!payload.starts_with(kBeatWord)) return heard;
    const auto rest = payload.substr(kBeatWord.size());
    // The bare word is a beat that tells no period.
    if (rest.empty()) return {true, std::nullopt};
    if (rest.front() != ' ') return heard;
    long secs = 0;
    const auto digits = rest.substr(1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
    // Trailing text, overflow or a period below 1 makes it no beat of ours.
    if (ec != std::errc{} || end != digits.data() + digits.size() || secs < 1) return heard;
    // A period past what this daemon beats at is read as its longest: a far end may not buy itself
    // minutes of silence.
    return {true, std::min(std::chrono::seconds(secs), kBeatPeriodMax)};
}

}  // namespace velk::cluster
