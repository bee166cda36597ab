#pragma once
// The inbound-silence wedge detector: every connected peer sends a message at least every 10 s
// (its metrics), so 20 s without one on a link that still stands means the peer's node is stuck;
// a peer that beats is sent them less often in a larger cluster, and is allowed twice that. A peer
// silent past its allowance is watched for 5 s more and then cut, unless this host stalled for
// half that time or more meanwhile (then it is held and watched afresh). Times and stall readings
// are the caller's, so tests set them. Its lock is a leaf: nothing is called while it is held.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class WedgeDetector {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kTick{5};
    static constexpr std::chrono::seconds kSilence{20};
    static constexpr std::chrono::seconds kJudgeAfter{5};

    // A message from `peer` arrived: by the steady clock, which silence is judged on (a step of
    // the wall clock is no silence), and by the wall clock, which clients are shown.
    void heard(const Uuid& peer, Clock::time_point at = Clock::now(),
               std::chrono::system_clock::time_point wall = std::chrono::system_clock::now());
    std::optional<SystemTime> last_heard(const Uuid& peer) const;
    // The peer departed: it is judged again only from its next message.
    void forget(const Uuid& peer);

    struct Peer {
        Uuid id;
        bool beats = false;
    };
    struct Verdict {
        Uuid peer;
        // Held for the host's stall, else to be cut.
        bool held = false;
        std::chrono::seconds silence{0};
        std::chrono::seconds host_stall{0};  // held
        bool beats = false;                  // cut
        std::chrono::seconds allowed{0};     // cut
    };
    // One pass over the connected peers (none judged before its first message), with the host's
    // cumulative stall reading now.
    std::vector<Verdict> pass(const std::vector<Peer>& peers, Clock::time_point now, std::chrono::milliseconds stall);

private:
    struct Heard {
        Clock::time_point at;
        std::chrono::system_clock::time_point wall;
    };
    struct Candidate {
        Clock::time_point noticed_at;
        std::chrono::milliseconds stall_at_notice{0};
    };
    mutable std::mutex mutex_;
    std::map<Uuid, Heard> heard_;
    std::map<Uuid, Candidate> candidates_;
};

}  // namespace velk::cluster
