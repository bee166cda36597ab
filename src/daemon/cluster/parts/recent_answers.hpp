#pragma once
// The answers to a peer's forwarded requests that this node wrote lately, by the link they went
// out on. Written is not read: a link cut while the far end's kernel still held them loses them,
// and the far end, which waits on each through its grace, never hears whether the request ran.
// When the link ends, its answers of the last while are offered again on the peer's next link; the
// far end takes each for the request still waiting on it, and drops one it had. Its lock is a
// leaf.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "wire/peer_message.hpp"

namespace velk::cluster {

class RecentAnswers {
public:
    // Each kept for `keep` after it was written, up to `room` payload bytes a link.
    RecentAnswers(std::chrono::steady_clock::duration keep, std::size_t room) : keep_(keep), room_(room) {}

    void written(std::uint64_t link_id, wire::peer_message::ForwardedResponse answer);
    // The link ended: the answers it carried of the last while, oldest first, which it keeps no more.
    std::vector<wire::peer_message::ForwardedResponse> ended(std::uint64_t link_id);

private:
    struct Kept {
        std::chrono::steady_clock::time_point at;
        wire::peer_message::ForwardedResponse answer;
    };
    struct OfLink {
        std::deque<Kept> answers;
        std::size_t bytes = 0;
    };
    void expire(OfLink& link, std::chrono::steady_clock::time_point now) const;

    const std::chrono::steady_clock::duration keep_;
    const std::size_t room_;
    std::mutex mutex_;
    std::map<std::uint64_t, OfLink> links_;
};

}  // namespace velk::cluster
