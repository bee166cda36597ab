#pragma once
// How this node tells that a peer is gone while its connection stays open.
// The link judge: this node sends a heartbeat on every link every second or few (peer_beat.hpp),
// and so does a far end of ours, so a link to a far end that beats whose read hears nothing at all
// for a few of its heartbeats runs over a path that is cut, or to a process that stopped; it is
// closed as dead. Silence counts only from the last time this process ran unstalled.
// The inbound-silence wedge detector, for a peer that sends no heartbeats: every connected peer
// sends a message at least every 10 s
// (its metrics), so 20 s without one on a link that still stands means the peer's node is stuck;
// a peer that beats is sent them less often in a larger cluster, and is allowed twice that. A peer
// silent past its allowance is watched for 5 s more and then cut, unless this host stalled for
// half that time or more meanwhile (then it is held and watched afresh). Silence counts only while
// this node reads the peer: a link it holds back for room says nothing of the peer. Times and stall readings
// are the caller's, so tests set them. Its lock is a leaf: nothing is called while it is held.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

struct NodeLink;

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
        // Since when this node has waited on the peer's word without holding back any link of
        // its own accord (for room, or while what came is at work): silence before is not the
        // peer's. Nothing while it holds one back: the peer is not judged meanwhile.
        std::optional<Clock::time_point> waited_since = Clock::time_point{};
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

    // The link judge, from `now` and the host's cumulative stall reading then: the loop that
    // runs its passes starts.
    void links_watched_from(Clock::time_point now, std::chrono::milliseconds stall);
    // One pass of the link judge over `links` (of `peers` peers), at the turn of the wall clock's
    // second `second`: each link's heartbeat goes out when due (a spare has no writer); a peer
    // that beats on one of its connections is judged by silence on each of them; a link silent
    // past its liveness limit is marked dead, and silent too when the peer was heard on none of
    // its other connections lately, and handed back for the caller to close. A late pass, or a
    // stall of the host since the last one, means this process was suspended or starved: silence
    // counts only from then on, its peers' pings and messages being still unread.
    struct DeadLink {
        std::shared_ptr<NodeLink> link;
        std::chrono::milliseconds silent{0};
    };
    std::vector<DeadLink> judge_links(const std::vector<std::shared_ptr<NodeLink>>& links, std::size_t peers,
                                      const Uuid& self, Clock::time_point now, std::int64_t second,
                                      std::chrono::milliseconds stall);

private:
    // Lock held: the time from which the link judge counts silence, after a pass at `now`.
    Clock::time_point running_since(Clock::time_point now, std::chrono::milliseconds stall);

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
    // The link judge's last pass.
    Clock::time_point last_tick_{};
    std::chrono::milliseconds last_stall_{0};
    Clock::time_point running_since_{};
};

}  // namespace velk::cluster
