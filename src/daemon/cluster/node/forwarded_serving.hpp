#pragma once
// Peers' requests served here, and what each link of a peer takes of its budget. What it
// guarantees:
// - a request's answer takes its room of the peer's budget before it is made: as the host says
//   it will take, else as the last answer of its kind took (core/answer_sizes.hpp), else (a read,
//   or a kind it cannot tell) all the peer's room; a request whose peer's answers do not drain is
//   told there is none, in its family's error, rather than served; an answer larger than the
//   peer's share is made in the daemon's oversize room, one at a time (core/room_wait.hpp);
// - a link has as many requests read and not yet answered as it may, and is not read past them;
// - expensive answers (reads, histories, exports) are built at most so many at once for a link
//   and for all peers; a request's serving ends within the forward budget, with an error then;
// - an answer is offered until its asker's link takes it (a read's only on the link it was asked
//   on), and kept a while once written, for a link that ends soon after, whose kept answers go
//   again on the peer's next one; kept answers give way to room a request needs.
// Its parts keep their own locks; it calls its owner with none held.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/link_gate.hpp"
#include "daemon/cluster/parts/node_host.hpp"
#include "daemon/cluster/parts/peer_budgets.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/core/async_semaphore.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class TaskScope;
}

namespace velk::cluster {

class FrameReceipt;
class LinkTable;
struct NodeLink;

class ForwardedServing {
public:
    using LinkPtr = std::shared_ptr<NodeLink>;

    // The owner's parts it goes through; they outlive it.
    struct Parts {
        Uuid own_id;
        LinkTable& table;
        // Where requests are served and answers offered again, till the owner's stop.
        TaskScope& tasks;
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
        // The longest a request may be served.
        std::chrono::seconds forward_budget;
        // Where the peers' budgets are taken from; none: a tree of its own.
        std::shared_ptr<DaemonMemory> memory;
    };
    struct Hooks {
        // The owner, kept alive while a request is served or its answer offered.
        std::function<std::shared_ptr<const void>()> owner;
        // Sends and waits for room (ClusterNode::send_critical); `receipt` tells whether it was written.
        std::function<boost::asio::awaitable<void>(Uuid peer, wire::PeerMessage message,
                                                   std::shared_ptr<FrameReceipt> receipt)>
            send_critical;
        // What the host knows beforehand of the answer's size (NodeHost::answer_bytes).
        std::function<boost::asio::awaitable<std::optional<NodeHost::AnswerBytes>>(std::string payload)> answer_bytes;
        // The host serves the request (NodeHost::serve_forwarded_request): its replies.
        std::function<boost::asio::awaitable<std::string>(Uuid from, std::string payload)> serve;
    };
    ForwardedServing(Parts parts, Hooks hooks);

    // A new link's gate and frame room, of its peer's budget.
    void equip(const LinkPtr& link);
    // Serves `request`, read on `link`, and offers its answer. `room`: what its frame took (none:
    // it takes what it holds now); `at_work`: its place among the link's requests, held until its
    // answer is queued; `refused`: the link had no place left, and it is told so.
    boost::asio::awaitable<void> serve(LinkPtr link, wire::peer_message::ForwardedRequest request,
                                       std::shared_ptr<MemoryHold> room, std::optional<LinkGate::Request> at_work,
                                       bool refused);
    // Serves `request`, read on `link`, apart from the link, till the owner's stop: in its place
    // among the link's requests, or refused when the link has none left. `room`: what its frame took.
    void spawn(LinkPtr link, wire::peer_message::ForwardedRequest request, std::shared_ptr<MemoryHold> room);
    // `request`, read on `link` after this node's silence there, is served once the link shows it
    // stands; dropped (said so) when the link ends first, its asker having given it up.
    void serve_unless_given_up(LinkPtr link, wire::peer_message::ForwardedRequest request);
    // Says that `request`, read on a link its peer has given up, is not served.
    static void not_served(const Uuid& peer, const wire::peer_message::ForwardedRequest& request);
    // What was answered on `link`, which ended lately, goes out again on the peer's next one.
    void offer_again(const NodeLink& link);
    // Kept answers whose while is over go, every second while any is kept, till cancelled.
    boost::asio::awaitable<void> expire_answers();

private:
    boost::asio::awaitable<void> judge_given_up(LinkPtr link, wire::peer_message::ForwardedRequest request);
    boost::asio::awaitable<std::size_t> expected_answer(std::string kind, std::string payload);
    // `held` grown by room for `bytes`; an empty hold when none came in time, or the asker asks
    // again elsewhere once its link ended (a read).
    boost::asio::awaitable<MemoryHold> answer_room(LinkPtr link, MemoryHold held, std::size_t bytes, bool asked_again);
    // `at_work`: the request's place on its link, given back once the answer is queued.
    boost::asio::awaitable<void> offer_answer(Uuid from, RecentAnswers::Offer offer,
                                              std::optional<LinkGate::Request> at_work = std::nullopt);

    Parts parts_;
    Hooks hooks_;
    PeerBudgets peer_budgets_;
    // How many expensive answers are built for all peers at once.
    std::shared_ptr<AsyncSemaphore> builds_;
    // The answers written lately, each link's, for a link that ends soon.
    RecentAnswers recent_answers_;
    // Told of each answer kept, so that expiry sleeps while none is.
    std::shared_ptr<DialWake> kept_wake_;
};

}  // namespace velk::cluster
