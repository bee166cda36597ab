#pragma once
// The answers to peers' forwarded requests that this node keeps to send again. Written is not
// read: a link cut while the far end's kernel still held them loses them, and the far end, which
// waits on each through its grace, never hears whether the request ran. So an answer written on
// a link is kept a while, and offered again on the peer's next link when that one ends; the far
// end takes each for the request still waiting on it, and drops one it had. An answer that found
// no link, or whose link ended before it was written, waits for the next one the same way.
//
// All of it is bounded: what is kept and what waits for a peer takes at most `room` payload
// bytes, and for all peers together at most `total`. Kept answers give way to newer ones and to
// answers that wait, oldest first; an answer that finds no room is not kept. An answer is offered
// again only within the time it was given when first offered (each link keeps it a while of that
// time), so none goes round from link to link for ever.
// An answer waits from the moment it is made: on a link that stands but does not read, as much as
// on one that ended. So a request takes its room before its answer is made, as much as the last
// answer of its kind took (when none was made yet, what is left of a peer's room for a read, whose
// answer may be large, little for anything else), and the answer
// keeps what it turns out to need. A peer that holds nothing gets room for one answer however
// large, so that any answer can be had by a peer that reads. What waits is sent once and then
// kept, or dropped: a copy of it is held no longer than it waits.
// Its lock is a leaf.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class RecentAnswers {
    struct Room;

public:
    using Clock = std::chrono::steady_clock;

    RecentAnswers(Clock::duration keep, std::size_t room, std::size_t total);
    ~RecentAnswers();

    // Room an answer that waits for a link takes, given back when it goes.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        ~Hold();

        // The answer it was taken for is made, of `bytes`: it holds those from now on when there
        // is room for them (or its peer holds nothing else, or it `must` go: it tells of a change
        // made); else it gives its room up, false.
        bool settle(std::size_t bytes, bool must = false);

    private:
        friend class RecentAnswers;
        Hold(std::shared_ptr<Room> room, Uuid peer, std::size_t bytes);
        void release();
        std::shared_ptr<Room> room_;
        Uuid peer_;
        std::size_t bytes_ = 0;
    };

    // An answer on its way to a peer. `until`: the end of the time it may still be offered in
    // (none: a first offer, with `keep` of it). `hold`: the room it takes while it waits.
    struct Offer {
        wire::peer_message::ForwardedResponse answer;
        std::optional<Clock::time_point> until;
        std::optional<Hold> hold;
    };

    // Room for `bytes` of an answer to `peer` that must wait for a link; kept answers give theirs
    // up for it. Nothing when answers that wait fill the room already.
    std::optional<Hold> hold(const Uuid& peer, std::size_t bytes);
    // Room for the answer to a request of `kind` from `peer`, before it is made: `unmade` bytes
    // while no answer of the kind was made yet; more than half the peer's room stands for what
    // is left of it, when at least half is (so such a request waits for no small answers, and
    // none is made beside it). Nothing when there is none; `wake` is then called once some is
    // given back.
    std::optional<Hold> admit(const Uuid& peer, std::string_view kind, std::size_t unmade, std::function<void()> wake);
    // An answer to a request of `kind` took `bytes`: the next one is expected to take as much.
    void made(std::string_view kind, std::size_t bytes);
    // `offer` was written on link `link_id` to `peer`: kept for `keep`, no longer than its `until`,
    // when there is room for it (it takes over the room of its hold).
    void written(std::uint64_t link_id, const Uuid& peer, Offer offer);
    // The link ended: the answers it carried of the last while, oldest first, to be offered again
    // (each holding its room); it keeps them no more.
    std::vector<Offer> ended(std::uint64_t link_id);

    // How many times room that waited for `peer` was given back so far: the answers to it drain.
    std::uint64_t given_back(const Uuid& peer) const;

    // The payload bytes kept and waiting, for all peers and for `peer`.
    std::size_t bytes() const;
    std::size_t bytes(const Uuid& peer) const;

private:
    const Clock::duration keep_;
    std::shared_ptr<Room> room_;
};

}  // namespace velk::cluster
