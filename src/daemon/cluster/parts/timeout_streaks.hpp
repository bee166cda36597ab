#pragma once
// Runs of time-outs per peer: sends or forwarded requests to one peer that timed out with no
// success in between. At the threshold the peer is to be cut, unless this host itself stalled
// for 5 s or more while the run grew (a suspended or overloaded process): then the run starts
// again and the peer stays. Times and stall readings are the caller's, so tests set them.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "util/uuid.hpp"

namespace velk::cluster {

inline constexpr std::chrono::seconds kLoadStallHold{5};

class TimeoutStreaks {
public:
    using Clock = std::chrono::steady_clock;
    struct Outcome {
        enum class Kind { below_threshold, held, disconnect } kind = Kind::below_threshold;
        std::uint32_t consecutive = 0;       // below_threshold: the run's length now
        std::uint64_t streak_wall_secs = 0;  // held: from the run's start to now
        std::uint64_t host_stall_secs = 0;   // held: how much the host stalled meanwhile
    };

    explicit TimeoutStreaks(std::uint32_t threshold) : threshold_(threshold) {}
    std::uint32_t threshold() const { return threshold_; }

    // One more time-out of `peer`; `stall` is the host's cumulative stall reading now.
    Outcome record(const Uuid& peer, Clock::time_point now, std::chrono::milliseconds stall);
    void clear(const Uuid& peer);

private:
    struct Streak {
        Clock::time_point started_at;
        std::chrono::milliseconds stall_at_start{0};
        std::uint32_t consecutive = 0;
    };
    const std::uint32_t threshold_;
    std::mutex mutex_;
    std::map<Uuid, Streak> streaks_;
};

}  // namespace velk::cluster
