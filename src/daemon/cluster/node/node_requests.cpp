// Requests forwarded to the node that serves them, and session output relayed between nodes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/answer_room.hpp"
#include "daemon/cluster/parts/forward_window.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/peer_budgets.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "wire/client_message.hpp"
#include "wire/json/writer.hpp"
#include "wire/output_frame.hpp"
#include "wire/request_rules.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {
// Every requester writes this hop count. A node that serves a request forwards what it must as
// a request of its own, so the count guards no loop: it is carried, never acted on (a peer that
// writes none, or 0, is served like any other).
constexpr std::uint8_t kForwardHops = 4;
constexpr std::chrono::milliseconds kFirstAnswerRetry{500};
constexpr std::chrono::milliseconds kAnswerRetryCap{2000};
// How often a request its link dropped unsent looks for the peer's next link.
constexpr std::chrono::milliseconds kUnsentRetry{100};
// Longer than a few ticks of the host stall monitor.
constexpr std::chrono::seconds kStallSettle{1};
// How often a request whose time-out passed while its peer was asleep looks for the peer's waking.
constexpr std::chrono::milliseconds kSleeperPoll{250};
// How long a request waits for room for its answer while none of its peer's answers drain before
// it is refused, as a send waits for room on its link.
constexpr std::chrono::seconds kAnswerRoomWait{8};
constexpr std::string_view kNoAnswerRoom = "no room for the answer: this node holds as many unread answers as it may";

// What an answer not known to be large is taken to need before it is made.
constexpr std::size_t kSmallAnswer = 64u << 10;
// A request larger than this is not looked into for the size of its answer: what the host knows
// beforehand is asked in a small one (a path, a session).
constexpr std::size_t kSmallRequest = 64u << 10;
// How long a large answer whose link was cut waits for the peer's next one.
constexpr std::chrono::seconds kCutKeep{10};

bool only_reads(std::string_view kind) {
    const auto known = wire::client_message_kind_of_tag(kind);
    return known && wire::client_message_only_reads(*known);
}

// What builds a large answer for a peer, and runs under the limits of a link's and all peers'
// builds at once: a read (a file, a history, a listing), an export, or what cannot be told.
bool expensive(std::string_view kind) {
    const auto known = wire::client_message_kind_of_tag(kind);
    return !known || wire::client_message_only_reads(*known) || *known == wire::ClientMessage::Kind::ExportSession;
}

using Written = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Whether a queued answer left: false once it is dropped unwritten. One still queued at the
// deadline may yet go out on its link, and is not offered again.
asio::awaitable<bool> went_out(Written& written, std::chrono::steady_clock::time_point deadline) {
    using namespace velk::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (written.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return true;
    const auto& [ec, ok] = std::get<0>(first);
    co_return !ec && ok;
}

// What the asker is told when no answer came within `waited`.
std::string timed_out_after(std::chrono::seconds waited) {
    return "forwarded request to peer timed out after " + std::to_string(waited.count()) + "s";
}

std::string error_reply_array(const std::string& message) {
    std::string out = R"([{"type":"error","message":)";
    json::write_string(out, message);
    out += "}]";
    return out;
}

// The replies of a request refused for `why`: its family's error (FsError, NoteError, ...), or
// Error for one that does not read as a request.
std::string refusal(std::string payload, std::string_view why, const Uuid& node) {
    try {
        const auto request = rpc::decode_client_message_in_place(payload);
        payload = std::string();
        return "[" +
               rpc::encode_server_message(wire::client_message_error(request, node.to_string(), std::string(why))) +
               "]";
    } catch (const std::exception&) {
        return error_reply_array(std::string(why));
    }
}
}  // namespace

asio::awaitable<bool> ClusterNode::send_output(Uuid peer, pm::SessionOutput output) {
    auto link = link_of(peer);
    if (!link) co_return false;
    PeerFrame frame{true, wire::encode_peer_output_frame(output)};
    co_return co_await link->queue->push_waiting(std::move(frame), true);
}

// Its receipt tells the waiter when the link dropped it unsent.
asio::awaitable<void> ClusterNode::send_request(Uuid target, std::shared_ptr<Waiter> waiter,
                                                wire::PeerMessage request) {
    std::uint64_t link_id = 0;
    if (auto link = link_of(target)) link_id = link->link_id;
    waiter->link_id = link_id;
    waiter->lost = Waiter::Lost::no;
    // Only one that never left is sent again: the peer may have one whose write failed. A drop
    // reported once the request went out again on a later link is of no more interest.
    auto receipt = std::make_shared<FrameReceipt>([waiter, link_id](FrameFate fate) {
        if (fate == FrameFate::dropped && waiter->link_id == link_id) waiter->channel->try_send(kUnsent, std::string());
    });
    co_await send_critical(target, std::move(request), std::move(receipt));
}

// The answer, or why there is none: the first word on the waiter's channel that does not ask for
// the request to be sent again. One its link dropped unsent never reached the peer, and a read
// whose link ended is asked again: each goes out on the peer's next link; the end of the grace,
// or the time-out, ends the wait meanwhile. A sleeper's poll met on the way decides nothing: it is
// answered once the request is out again, and the asker looks at the new link.
asio::awaitable<std::tuple<boost::system::error_code, std::string>> ClusterNode::await_answer(
    Uuid target, std::shared_ptr<Waiter> waiter, const wire::PeerMessage& request) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        auto word = co_await waiter->channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!sends_again(std::get<0>(word))) co_return word;
        // A link that still stands dropped it for good (too large to send, say).
        const std::uint64_t left = waiter->link_id;
        bool polled = false;
        for (bool sent = false; !sent;) {
            // A word that asks again for the same link (its drop and its end) is already heeded.
            std::optional<std::tuple<boost::system::error_code, std::string>> decided;
            while (!decided && waiter->channel->try_receive([&](boost::system::error_code ec, std::string text) {
                if (ec == kSleeperPolled)
                    polled = true;
                else if (!sends_again(ec))
                    decided.emplace(ec, std::move(text));
            })) {
            }
            if (decided) co_return std::move(*decided);
            if (auto link = link_of(target); link && link->link_id != left) {
                try {
                    co_await send_request(target, waiter, request);
                    sent = true;
                    continue;
                } catch (const std::exception&) {
                }
            }
            pause.expires_after(kUnsentRetry);
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (polled) co_return std::tuple{kSleeperPolled, std::string()};
    }
}

asio::awaitable<std::string> ClusterNode::forward_request(Uuid target, std::string payload,
                                                          std::chrono::milliseconds timeout, OnLinkEnd on_end) {
    auto executor = co_await asio::this_coro::executor;
    if (const auto forced = test_hooks::forward_timeout()) timeout = *forced;
    // Held until the request ends; its time-out runs from when it is sent.
    auto place = co_await forward_window_->enter(target);
    auto waiter = std::make_shared<Waiter>();
    waiter->target = target;
    waiter->on_end = on_end;
    // Room for the words that ask for it to be sent again (its drop and its link's end) and a
    // sleeper's poll beside the one that decides.
    waiter->channel = std::make_shared<AnswerChannel>(executor, 4);
    const Uuid request_id = Uuid::new_v4();
    waiting_->add(request_id, waiter);
    // However this ends (answer, time-out, cancellation), the waiter leaves the table.
    struct Remove {
        WaitingRequests& waiting;
        Uuid id;
        ~Remove() { waiting.remove(id); }
    } remove{*waiting_, request_id};
    const wire::PeerMessage request(pm::ForwardedRequest{request_id, std::move(payload), kForwardHops});
    co_await send_request(target, waiter, request);
    const auto sent = std::chrono::steady_clock::now();
    asio::steady_timer timer(executor);
    auto arm = [&](std::chrono::steady_clock::duration after, boost::system::error_code word) {
        timer.expires_after(after);
        timer.async_wait([channel = waiter->channel, word](boost::system::error_code ec) {
            if (!ec) channel->try_send(word, std::string());
        });
    };
    arm(timeout, asio::error::timed_out);
    // A peer that has said nothing on the link since the request went out is asleep, not slow,
    // and reads the request when it wakes: failed now, it would be carried out after its asker
    // was told it failed. It waits on while the link stands: the link's liveness limit ends it
    // (and a peer that slept past that does not serve it), or the peer wakes, and has the
    // time-out again from then to answer.
    enum class Sleeper { no, asleep, woke } sleeper = Sleeper::no;
    std::tuple<boost::system::error_code, std::string> word;
    for (;;) {
        word = co_await await_answer(target, waiter, request);
        const auto heard = std::get<0>(word);
        if (heard != kSleeperPolled && (heard != asio::error::timed_out || sleeper == Sleeper::woke)) break;
        if (unheard_since(target, waiter->link_id, sent)) {
            if (sleeper == Sleeper::no)
                log::info(
                    kNodeTarget,
                    "forwarded request's time-out passed while its peer is silent - waiting on while its link stands",
                    {{"peer", target.to_string()}, {"request_id", request_id.to_string()}});
            sleeper = Sleeper::asleep;
            arm(kSleeperPoll, kSleeperPolled);
            continue;
        }
        if (sleeper == Sleeper::no) break;
        sleeper = Sleeper::woke;
        arm(timeout, asio::error::timed_out);
    }
    timer.cancel();
    auto& [ec, answer] = word;
    if (!ec) {
        sender_->forward_answered(target);
        co_return std::move(answer);
    }
    // Its link was closed for the peer's silence: the words are a time-out's, with the time it
    // waited.
    if (ec == kWentSilent) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
        throw PeerLinkEnded(timed_out_after(std::max(waited, std::chrono::seconds(1))));
    }
    if (ec != asio::error::timed_out) throw PeerLinkEnded("peer disconnected before responding");
    const auto timed_out = timed_out_after(std::chrono::duration_cast<std::chrono::seconds>(timeout));
    // Its link ended before its time was up and the peer never came back on another: it is not
    // the peer's slowness, and tells how it ended.
    if (const auto lost = waiter->lost.load(); lost != Waiter::Lost::no && sleeper == Sleeper::no)
        throw PeerLinkEnded(lost == Waiter::Lost::ended ? "peer disconnected before responding" : timed_out);
    // On resuming from a suspension this time-out and the stall monitor's tick are due together;
    // judged at once, the time-out could run first and take the host's stall for the peer's.
    asio::steady_timer settle(executor, kStallSettle);
    co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sender_->forward_timed_out(target);
    throw Error(timed_out);
}

bool ClusterNode::unheard_since(const Uuid& peer, std::uint64_t link_id,
                                std::chrono::steady_clock::time_point since) const {
    const auto link = link_of(peer);
    if (!link || link->link_id != link_id || link->left || link->retired) return false;
    const auto silent = link->socket->silent_for();
    return silent && std::chrono::steady_clock::now() - *silent <= since;
}

// An answer to what went out on a link that ended comes on the peer's next link within the grace,
// or not at all: a peer back on a new link (a restart, say) never got it, or sent its answer down
// the old one. Waiting on for each one's own time-out held a request 30 s for nothing. But a peer
// that answers what went out on that link, over its next one, is the run that had it and is at
// work on the rest: each such answer gives the others a grace of their own (a burst it served for
// longer than the grace failed "peer disconnected before responding" while its answers kept
// coming). Until the peer is linked again its answers cannot come, and none is failed for their
// lack: the grace begins with that link (a node that froze past its links' life, or a peer slow
// to be dialled again, failed requests whose answers were still on their way), and the request's
// own time-out ends a wait for a peer that never comes back.
asio::awaitable<void> ClusterNode::fail_waiters_after_grace(Bounced waiters) {
    auto self = shared_from_this();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> ended;
    for (const auto& [_, link_id] : waiters) ended.push_back(link_id);
    std::sort(ended.begin(), ended.end());
    ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
    const Uuid peer = waiters.empty() ? Uuid{} : waiters.front().first->target;
    waiting_->graces_begin(ended, start);
    asio::steady_timer grace(executor_);
    while (!stopped_) {
        std::optional<std::chrono::steady_clock::time_point> next;
        std::optional<std::chrono::steady_clock::time_point> relinked;
        if (auto link = link_of(peer); link && !std::binary_search(ended.begin(), ended.end(), link->link_id))
            relinked = link->made;
        for (const auto& w : waiting_->due(waiters, start, relinked, next)) w->fail(asio::error::connection_aborted);
        if (!next) break;
        grace.expires_at(*next);
        boost::system::error_code ec;
        co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    waiting_->graces_end(ended);
}

// What the answer to a request is expected to take before it is made: twice its replies (the
// answer is held as it is and in the frame it goes in until it is written), as the host tells
// where it knows, else as the last answer of its kind took. A read not seen yet, or a request
// whose kind cannot be told, may be large: it takes all its peer's room.
asio::awaitable<std::size_t> ClusterNode::expected_answer(std::string kind, std::string payload,
                                                          std::shared_ptr<MemoryBudget> budget) {
    auto self = shared_from_this();
    const auto last = answer_sizes_->last(kind);
    if (!payload.empty()) {
        auto sizing = host_->answer_bytes(std::move(payload));
        if (const auto known = co_await on_host(std::move(sizing)))
            co_return known->at_least ? std::max(2 * known->bytes, last.value_or(0)) : 2 * known->bytes;
    }
    if (last) co_return *last;
    co_return kind.empty() || only_reads(kind) ? budget->capacity() : kSmallAnswer;
}

// A request's answer takes its room before it is made: a request of a peer whose answers do not
// drain waits, and is then told there is none, rather than have answers made that the peer does
// not take. One whose peer reads waits on, as long as it may be served. Kept answers give way.
asio::awaitable<MemoryHold> ClusterNode::answer_room(std::shared_ptr<Link> link, MemoryHold held, std::size_t bytes,
                                                     bool asked_again) {
    auto self = shared_from_this();
    RoomWait wait;
    const auto budget = held.budget();
    wait.held = std::move(held);
    wait.bytes = bytes;
    wait.quiet = kAnswerRoomWait;
    wait.end = std::chrono::steady_clock::now() + settings_.forward_budget;
    wait.give_way = [this, peer = link->node_id, budget](std::size_t n) {
        return recent_answers_->give_way(peer, *budget, n);
    };
    wait.given_up = [this, link, asked_again] { return stopped_ || (asked_again && link->ending()); };
    wait.at_work = [gate = link->gate] { return gate ? gate->small_rooms() : 0; };
    co_return co_await wait_for_room(std::move(wait));
}

asio::awaitable<void> ClusterNode::serve_forwarded(std::shared_ptr<Link> link, pm::ForwardedRequest request,
                                                   std::shared_ptr<MemoryHold> room,
                                                   std::optional<LinkGate::Request> at_work, bool refused) {
    using namespace velk::awaitable_operators;
    auto self = shared_from_this();
    const Uuid from = link->node_id;
    const std::string request_id = request.request_id.to_string();
    const std::string kind(forwarded_kind(request.payload));
    // A read is asked again on the asker's next link: its answer is not kept for one.
    const bool asked_again = only_reads(kind);
    // The request in hand holds its bytes until it is served: the room its frame took, or as
    // much again.
    const auto budget = link->gate ? link->gate->budget() : peer_budgets_->of(from);
    MemoryHold hold = room && *room && room->budget() == budget ? std::move(*room) : MemoryHold(budget, 0);
    room.reset();
    hold.resize(request.payload.size());
    if (!refused) {
        const bool small = request.payload.size() <= kSmallRequest;
        auto expecting = expected_answer(kind, small ? request.payload : std::string(), budget);
        const std::size_t expected = co_await std::move(expecting);
        auto waiting = answer_room(link, std::move(hold), expected, asked_again);
        hold = co_await std::move(waiting);
        refused = !hold;
    }
    std::optional<LinkGate::SmallRoom> small;
    if (!refused && link->gate && hold.bytes() <= kSmallAnswer + kSmallRequest) small.emplace(link->gate, hold.bytes());
    std::string answer;
    if (refused) {
        if (stopped_) co_return;
        if (asked_again && link->ending()) {
            log::debug(kNodeTarget, "forwarded read given up with its link: its asker asks again",
                       {{"peer", from.to_string()}, {"request_id", request_id}});
            co_return;
        }
        log::info(kNodeTarget, "forwarded request refused: no room for its answer",
                  {{"peer", from.to_string()}, {"request_id", request_id}});
        answer = refusal(std::move(request.payload), kNoAnswerRoom, node_id());
        // What it says must reach its asker, room or none.
        hold = MemoryHold(budget, 0);
        hold.resize(2 * answer.size());
    } else {
        // A read whose answer turns out larger than its room may lose it: asked again, the
        // request is its own.
        std::string again = asked_again && request.payload.size() <= kSmallRequest ? request.payload : std::string();
        {
            std::optional<AsyncSemaphore::Permit> on_link, in_all;
            if (expensive(kind)) {
                if (link->builds) on_link = co_await link->builds->acquire();
                in_all = co_await builds_->acquire();
            }
            // The request gets an answer however it ends: its replies, its failure, or the budget's end.
            asio::steady_timer timer(executor_, settings_.forward_budget);
            try {
                auto serving = host_->serve_forwarded_request(from, std::move(request.payload));
                auto outcome = co_await (on_host(std::move(serving)) || timer.async_wait(asio::use_awaitable));
                if (outcome.index() == 0) {
                    answer = std::move(std::get<0>(outcome));
                } else {
                    log::warn(kNodeTarget, "forwarded request ran out of its time budget",
                              {{"request_id", request_id}});
                    answer = error_reply_array("forwarded request timed out after " +
                                               std::to_string(settings_.forward_budget.count()) + "s");
                }
            } catch (const std::exception& e) {
                answer = error_reply_array(e.what());
            }
        }
        // Until it is written, the answer is held twice: as it is and in the frame it goes in.
        // What a read found may be dropped for want of room, not what tells of a change made.
        const std::size_t held = 2 * answer.size();
        answer_sizes_->made(kind, held);
        small.reset();
        if (asked_again && !grow_alone(hold, held, link->gate ? link->gate->small_rooms() : 0)) {
            log::info(kNodeTarget, "forwarded answer dropped: no room for it",
                      {{"peer", from.to_string()}, {"request_id", request_id}, {"bytes", answer.size()}});
            answer = refusal(std::move(again), kNoAnswerRoom, node_id());
        }
        hold.resize(2 * answer.size());
    }
    // Its answer is on its way: the link may take another request.
    small.reset();
    at_work.reset();
    // Cancelled by the stop, which closed the links the answer would go on.
    if (stopped_) co_return;
    log::debug(kNodeTarget, "answering forwarded request", {{"peer", from.to_string()}, {"request_id", request_id}});
    // Named: g++ 12 destroys a temporary argument of an awaited call twice.
    RecentAnswers::Offer offer{pm::ForwardedResponse{request.request_id, std::move(answer)}, std::nullopt,
                               std::move(hold), asked_again};
    co_await offer_answer(from, std::move(offer));
}

// The answer outlives a brief drop of the requester's link: it is sent again for a while, in the
// room it was made in. Once written it is kept a while too, for a link that ends soon after
// (recent_answers.hpp). The answer to a read goes on the link it was asked on or not at all: the
// asker asks again on its next link. A large one waits a few seconds at most once its link was
// cut, so that what a cut link held is given back soon.
asio::awaitable<void> ClusterNode::offer_answer(Uuid from, RecentAnswers::Offer offer) {
    auto self = shared_from_this();
    const std::string request_id = offer.answer.request_id.to_string();
    auto deadline = offer.until.value_or(std::chrono::steady_clock::now() + kAnswerLife);
    offer.until = deadline;
    auto delay = kFirstAnswerRetry;
    bool cut = false;
    for (;;) {
        std::string error;
        try {
            // Queued is not yet sent: a link cut with the answer still in its queue drops it, and
            // it is offered again on the next link.
            auto written = std::make_shared<Written>(executor_, 1);
            auto receipt = std::make_shared<FrameReceipt>([written](FrameFate fate) {
                written->try_send(boost::system::error_code{}, fate == FrameFate::written);
            });
            const auto link = link_of(from);
            // Named: g++ 12 destroys a temporary argument of an awaited call twice. The answer
            // to a read goes in its frame: it is not offered again.
            wire::PeerMessage attempt(offer.asked_again ? std::move(offer.answer) : offer.answer);
            co_await send_critical(from, std::move(attempt), std::move(receipt));
            if (co_await went_out(*written, deadline)) {
                if (!link) co_return;
                recent_answers_->written(link->link_id, from, std::move(offer));
                // A link that ended meanwhile has offered again what it kept: this one goes too.
                if (link->left) offer_again(*link);
                co_return;
            }
            error = "peer link closed before the answer was written";
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (stopped_) co_return;  // no link is left to take it
        if (offer.asked_again) {
            log::debug(kNodeTarget, "forwarded answer to a read given up with its link: its asker asks again",
                       {{"request_id", request_id}, {"error", error}});
            co_return;
        }
        if (!std::exchange(cut, true) && offer.answer.payload.size() > kSmallAnswer)
            deadline = std::min(deadline, std::chrono::steady_clock::now() + kCutKeep);
        if (std::chrono::steady_clock::now() + delay > deadline) {
            log::warn(kNodeTarget, "failed to send forwarded response to peer (gave up after retries)",
                      {{"request_id", request_id}, {"error", error}});
            co_return;
        }
        log::debug(kNodeTarget, "forwarded response send failed - retrying across peer bounce",
                   {{"request_id", request_id}, {"error", error}});
        asio::steady_timer pause(executor_, delay);
        co_await pause.async_wait(asio::use_awaitable);
        delay = std::min(delay * 2, kAnswerRetryCap);
    }
}

void ClusterNode::offer_again(const Link& link) {
    if (stopped_) return;
    for (auto& offer : recent_answers_->ended(link.link_id)) {
        auto again = offer_answer(link.node_id, std::move(offer));
        tasks_.spawn(executor_, std::move(again));
    }
}

asio::awaitable<void> ClusterNode::expire_answers() {
    asio::steady_timer tick(executor_);
    for (;;) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::use_awaitable);
        recent_answers_->expire();
    }
}

}  // namespace velk::cluster
