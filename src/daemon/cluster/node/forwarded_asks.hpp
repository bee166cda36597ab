#pragma once
// The requests this node forwards to the node that serves them, each until its answer, its
// time-out or its link's end. What it guarantees:
// - at most so many requests to one peer are out at once (ForwardWindow); a request's time-out
//   runs from when it went out;
// - one its link dropped unsent, or a read whose link ended, goes out again on the peer's next
//   link, and only such a one: the peer may have any other whose write failed;
// - a request whose time-out passes while its peer has said nothing on the link since it went
//   out waits on while the link stands (the peer is asleep and reads it as it wakes), and has
//   the time-out again from its waking;
// - what went out on a link that ended is failed after a grace that begins once the peer is
//   linked again (each answer over the new link lengthens the others'), or by its own time-out;
// - the errors tell how it ended: a time-out with its seconds, a disconnect before the answer.
// Its window keeps its own lock; it calls its owner with none held.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "daemon/cluster/node/waiting_requests.hpp"
#include "daemon/cluster/parts/forward_window.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class TaskScope;
}

namespace velk::cluster {

class FrameReceipt;
class LinkSender;
class LinkTable;

class ForwardedAsks {
public:
    using OnLinkEnd = ClusterNode::OnLinkEnd;
    using Bounced = WaitingRequests::Bounced;

    // The owner's parts it goes through; they outlive it.
    struct Parts {
        WaitingRequests& waiting;
        LinkTable& table;
        // Told of each answer and time-out, by which it judges a peer's link.
        LinkSender& sender;
        // Where the graces run, till the owner's stop.
        TaskScope& tasks;
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
    };
    struct Hooks {
        // The owner, which a grace keeps alive.
        std::function<std::shared_ptr<const void>()> owner;
        // Sends a request and waits for room (ClusterNode::send_critical); `receipt` tells
        // whether it was written.
        std::function<boost::asio::awaitable<void>(Uuid peer, wire::PeerMessage message,
                                                   std::shared_ptr<FrameReceipt> receipt)>
            send_critical;
    };
    // `in_flight`: how many requests to one peer are out at once.
    ForwardedAsks(std::size_t in_flight, Parts parts, Hooks hooks);

    // Sends a ClientMessage (JSON) to `target` and waits for the JSON array of its replies.
    boost::asio::awaitable<std::string> ask(Uuid target, std::string payload, std::chrono::milliseconds timeout,
                                            OnLinkEnd on_end);
    // Fails each of `waiters` (what went out on a link that ended) unless its answer comes within
    // the grace.
    void after_grace(Bounced waiters);

private:
    boost::asio::awaitable<void> send(Uuid target, std::shared_ptr<Waiter> waiter, wire::PeerMessage request);
    boost::asio::awaitable<std::tuple<boost::system::error_code, std::string>> await_answer(
        Uuid target, std::shared_ptr<Waiter> waiter, wire::PeerMessage request);
    // Whether the peer, one that beats, has said nothing on its link `link_id` since `since`.
    bool unheard_since(const Uuid& peer, std::uint64_t link_id, std::chrono::steady_clock::time_point since) const;
    boost::asio::awaitable<void> fail_after_grace(Bounced waiters);

    Parts parts_;
    Hooks hooks_;
    ForwardWindow window_;
};

}  // namespace velk::cluster
