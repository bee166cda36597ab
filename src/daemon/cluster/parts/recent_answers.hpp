#pragma once
// The answers to peers' forwarded requests that this node keeps to send again. Written is not
// read: a link cut while the far end's kernel still held them loses them, and the far end, which
// waits on each through its grace, never hears whether the request ran. So an answer written on
// a link is kept a while, and offered again on the peer's next link when that one ends; the far
// end takes each for the request still waiting on it, and drops one it had.
//
// What is kept takes its room of the peer's budget (peer_budgets.hpp): the room its answer was
// made in, given back when it goes. Kept answers give way to the room new answers ask for, oldest
// first, and go once their while is over, whether or not anything asks. The answer to a read is
// not kept: its asker asks again on its next link.
// Its lock is a leaf.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class RecentAnswers {
public:
    using Clock = std::chrono::steady_clock;

    explicit RecentAnswers(Clock::duration keep) : keep_(keep) {}

    // An answer on its way to a peer. `until`: the end of the time it may still be offered in
    // (none: a first offer). `hold`: the room it takes of its peer's budget. `asked_again`: its
    // asker asks again when the link it went on ends (a read), so it is kept for no link's end.
    struct Offer {
        wire::peer_message::ForwardedResponse answer;
        std::optional<Clock::time_point> until;
        MemoryHold hold;
        bool asked_again = false;
    };

    // `offer` was written on link `link_id` to `peer`: kept for `keep`, no longer than its
    // `until`, in the room of its hold (what it keeps of it; the rest is given back).
    void written(std::uint64_t link_id, const Uuid& peer, Offer offer);
    // The link ended: the answers it carried of the last while, oldest first, to be offered
    // again (each holding its room); it keeps them no more.
    std::vector<Offer> ended(std::uint64_t link_id);
    // The oldest kept answer gives way when `budget` (`peer`'s) has no room for `bytes`: the
    // peer's own while its own room is what lacks, anyone's otherwise. Whether one gave way.
    bool give_way(const Uuid& peer, const MemoryBudget& budget, std::size_t bytes);
    // Those whose while is over go.
    void expire(Clock::time_point now = Clock::now());

    // Whether no answer is kept (nothing to expire).
    bool empty() const;
    // Whether answers to `peer` are kept (and so would give way).
    bool keeps(const Uuid& peer) const;
    // The payload bytes kept, for all peers and for `peer`.
    std::size_t bytes() const;
    std::size_t bytes(const Uuid& peer) const;

private:
    struct Kept {
        Clock::time_point at;     // written
        Clock::time_point until;  // kept for the link's end before this only
        Clock::time_point life;   // offered again before this only
        wire::peer_message::ForwardedResponse answer;
        MemoryHold hold;
    };
    struct OfLink {
        Uuid peer;
        std::deque<Kept> answers;
    };
    // The oldest kept answer of `peer`'s (of anyone's without one), or null.
    OfLink* oldest(const std::optional<Uuid>& peer);

    const Clock::duration keep_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, OfLink> links_;
};

}  // namespace velk::cluster
