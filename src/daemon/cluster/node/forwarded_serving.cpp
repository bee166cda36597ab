// Peers' requests served here: each answer's room taken before it is made, the answer offered
// until its asker's link takes it, and kept a while for a link that ends soon after.
#include "daemon/cluster/node/forwarded_serving.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <optional>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/cluster/parts/peer_budgets.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/room_wait.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "util/error.hpp"
#include "wire/client_message.hpp"
#include "wire/json/writer.hpp"
#include "wire/request_rules.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {
constexpr std::chrono::milliseconds kFirstAnswerRetry{500};
constexpr std::chrono::milliseconds kAnswerRetryCap{2000};
constexpr std::string_view kNoAnswerRoom = "no room for the answer: this node holds as many unread answers as it may";

// What an answer not known to be large is taken to need before it is made.
constexpr std::size_t kSmallAnswer = 64u << 10;
// A request larger than this is not looked into for the size of its answer: what the host knows
// beforehand is asked in a small one (a path, a session).
constexpr std::size_t kSmallRequest = 64u << 10;
// How long a large answer whose link was cut waits for the peer's next one.
constexpr std::chrono::seconds kCutKeep{10};
// How long, past a beat of the far end's, a request read after this node's silence waits for its
// link's end before it is served; and how often it looks.
constexpr std::chrono::seconds kGivenUpWait{1};
constexpr std::chrono::milliseconds kGivenUpPoll{100};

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
asio::awaitable<bool> went_out(std::shared_ptr<Written> written, std::chrono::steady_clock::time_point deadline) {
    using namespace velk::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto first = co_await (written->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (first.index() == 1) co_return true;
    const auto& [ec, ok] = std::get<0>(first);
    co_return !ec && ok;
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

// The host's replies, or its failure as the replies. Raced against the budget, a failure that
// escaped would not end the race: the budget's end would be reported in its place, and late.
asio::awaitable<std::string> replies_or_failure(asio::awaitable<std::string> serving) {
    try {
        co_return co_await std::move(serving);
    } catch (const std::exception& e) {
        co_return error_reply_array(e.what());
    }
}
}  // namespace

ForwardedServing::ForwardedServing(Parts parts, Hooks hooks)
    : parts_(std::move(parts)),
      hooks_(std::move(hooks)),
      peer_budgets_(parts_.memory),
      builds_(std::make_shared<AsyncSemaphore>(kPeerBuilds)),
      recent_answers_(kAnswerWindow),
      kept_wake_(std::make_shared<DialWake>(parts_.executor)) {}

// What a link reads takes room of its peer's budget as it reads it; a few small frames' worth of
// it is kept for its reads, so that two nodes whose answers to each other fill their budgets
// still read what unblocks the other.
void ForwardedServing::equip(const LinkPtr& link) {
    auto budget = peer_budgets_.of(link->node_id);
    std::weak_ptr<const void> weak = hooks_.owner();
    link->gate = LinkGate::make(link->socket->executor(), budget, kLinkRequests);
    link->builds = std::make_shared<AsyncSemaphore>(kLinkBuilds);
    auto give_way = [this, weak, peer = link->node_id, level = budget.get()](std::size_t bytes) {
        auto owner = weak.lock();
        return owner && recent_answers_.give_way(peer, *level, bytes);
    };
    auto reads = MemoryBudget::make_reserved("peer reads", budget->capacity(), kLinkReadFloor, budget);
    auto cut = [socket = std::weak_ptr<PeerSocket>(link->socket)] {
        if (auto s = socket.lock()) s->abort();
    };
    link->socket->reserve_reads_from(reads ? std::move(reads) : std::move(budget), std::move(give_way), std::move(cut));
}

// What the answer to a request is expected to take before it is made: twice its replies (the
// answer is held as it is and in the frame it goes in until it is written), as the host tells
// where it knows, else as the last answer of its kind took and what changes added since. A kind
// none was made of is taken to be small; a read of one is made one at a time until one was, and
// is dropped, its asker told, should it turn out too large for its room.
asio::awaitable<std::size_t> ForwardedServing::expected_answer(std::string kind, std::string payload) {
    auto owner = hooks_.owner();
    const auto last = peer_budgets_.answer_sizes().expected(kind);
    if (!payload.empty()) {
        auto sizing = hooks_.answer_bytes(std::move(payload));
        if (const auto known = co_await std::move(sizing))
            co_return known->at_least ? std::max(2 * known->bytes, last.value_or(0)) : 2 * known->bytes;
    }
    co_return last.value_or(kSmallAnswer);
}

// A request's answer takes its room before it is made: a request of a peer whose answers do not
// drain waits, and is then told there is none, rather than have answers made that the peer does
// not take. One whose peer reads waits on, as long as it may be served. Kept answers give way.
asio::awaitable<MemoryHold> ForwardedServing::answer_room(LinkPtr link, MemoryHold held, std::size_t bytes,
                                                          bool asked_again) {
    auto owner = hooks_.owner();
    RoomWait wait;
    const auto budget = held.budget();
    wait.end = std::chrono::steady_clock::now() + parts_.forward_budget;
    wait.give_way = [this, peer = link->node_id, budget](std::size_t n) {
        return recent_answers_.give_way(peer, *budget, n);
    };
    wait.given_up = [this, link, asked_again] { return parts_.stopped || (asked_again && link->ending()); };
    wait.cut = [weak = std::weak_ptr<NodeLink>(link)] {
        if (auto l = weak.lock()) l->close();
    };
    auto taking = take_room(held, bytes, std::move(wait));
    const auto outcome = co_await std::move(taking);
    if (outcome != RoomOutcome::taken) co_return MemoryHold{};
    co_return held;
}

asio::awaitable<void> ForwardedServing::serve(LinkPtr link, pm::ForwardedRequest request,
                                              std::shared_ptr<MemoryHold> room,
                                              std::optional<LinkGate::Request> at_work, bool refused) {
    using namespace velk::awaitable_operators;
    auto owner = hooks_.owner();
    const Uuid from = link->node_id;
    const std::string request_id = request.request_id.to_string();
    const std::string kind(forwarded_kind(request.payload));
    // A read is asked again on the asker's next link: its answer is not kept for one.
    const bool asked_again = only_reads(kind);
    // The request in hand holds its bytes until it is served: the room its frame took (of the
    // link's reads, or the oversize room), or as much again. Its answer's room is its own.
    const auto budget = link->gate ? link->gate->budget() : peer_budgets_.of(from);
    MemoryHold frame = room && *room ? std::move(*room) : MemoryHold(budget, 0);
    room.reset();
    frame.resize(request.payload.size());
    MemoryHold hold(budget, 0);
    // A read none has told the size of yet is made one at a time, until one has.
    AsyncSemaphore::Permit first;
    if (!refused && asked_again && !peer_budgets_.answer_sizes().expected(kind))
        first = co_await peer_budgets_.answer_sizes().first_of(kind);
    if (!refused) {
        const bool small = request.payload.size() <= kSmallRequest;
        auto expecting = expected_answer(kind, small ? request.payload : std::string());
        const std::size_t expected = co_await std::move(expecting);
        auto waiting = answer_room(link, std::move(hold), expected, asked_again);
        hold = co_await std::move(waiting);
        refused = !hold;
    }
    std::string answer;
    if (refused) {
        if (parts_.stopped) co_return;
        if (asked_again && link->ending()) {
            log::debug(kNodeTarget, "forwarded read given up with its link: its asker asks again",
                       {{"peer", from.to_string()}, {"request_id", request_id}});
            co_return;
        }
        log::info(kNodeTarget, "forwarded request refused: no room for its answer",
                  {{"peer", from.to_string()}, {"request_id", request_id}});
        answer = refusal(std::move(request.payload), kNoAnswerRoom, parts_.own_id);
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
            asio::steady_timer timer(parts_.executor, parts_.forward_budget);
            try {
                auto serving = replies_or_failure(hooks_.serve(from, std::move(request.payload)));
                auto outcome = co_await (std::move(serving) || timer.async_wait(asio::use_awaitable));
                if (outcome.index() == 0) {
                    answer = std::move(std::get<0>(outcome));
                } else {
                    log::warn(kNodeTarget, "forwarded request ran out of its time budget",
                              {{"request_id", request_id}});
                    answer = error_reply_array("forwarded request timed out after " +
                                               std::to_string(parts_.forward_budget.count()) + "s");
                }
            } catch (const std::exception& e) {
                answer = error_reply_array(e.what());
            }
        }
        // Until it is written, the answer is held twice: as it is and in the frame it goes in.
        // What a read found may be dropped for want of room, not what tells of a change made.
        const std::size_t held = 2 * answer.size();
        // While it was made it was held a third time, as the records its replies were made of.
        peer_budgets_.answer_sizes().made(kind, 3 * answer.size());
        first.reset();
        const auto cut = [weak = std::weak_ptr<NodeLink>(link)] {
            if (auto l = weak.lock()) l->close();
        };
        if (asked_again && !hold_now(hold, held, cut)) {
            log::info(kNodeTarget, "forwarded answer dropped: no room for it",
                      {{"peer", from.to_string()}, {"request_id", request_id}, {"bytes", answer.size()}});
            answer = refusal(std::move(again), kNoAnswerRoom, parts_.own_id);
        }
        hold.resize(2 * answer.size());
    }
    frame.reset();
    // Cancelled by the stop, which closed the links the answer would go on.
    if (parts_.stopped) co_return;
    log::debug(kNodeTarget, "answering forwarded request", {{"peer", from.to_string()}, {"request_id", request_id}});
    // Named: g++ 12 destroys a temporary argument of an awaited call twice.
    RecentAnswers::Offer offer{pm::ForwardedResponse{request.request_id, std::move(answer)}, std::nullopt,
                               std::move(hold), asked_again};
    co_await offer_answer(from, std::move(offer), std::move(at_work));
}

// The answer outlives a brief drop of the requester's link: it is sent again for a while, in the
// room it was made in. Once written it is kept a while too, for a link that ends soon after
// (recent_answers.hpp). The answer to a read goes on the link it was asked on or not at all: the
// asker asks again on its next link. A large one waits a few seconds at most once its link was
// cut, so that what a cut link held is given back soon.
asio::awaitable<void> ForwardedServing::offer_answer(Uuid from, RecentAnswers::Offer offer,
                                                     std::optional<LinkGate::Request> at_work) {
    auto owner = hooks_.owner();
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
            auto written = std::make_shared<Written>(parts_.executor, 1);
            auto receipt = std::make_shared<FrameReceipt>([written](FrameFate fate) {
                written->try_send(boost::system::error_code{}, fate == FrameFate::written);
            });
            const auto link = parts_.table.link_of(from);
            // Named: g++ 12 destroys a temporary argument of an awaited call twice. The answer
            // to a read goes in its frame: it is not offered again.
            wire::PeerMessage attempt(offer.asked_again ? std::move(offer.answer) : offer.answer);
            co_await hooks_.send_critical(from, std::move(attempt), std::move(receipt));
            // Queued: its link may take another request.
            at_work.reset();
            if (co_await went_out(written, deadline)) {
                if (!link) co_return;
                recent_answers_.written(link->link_id, from, std::move(offer));
                kept_wake_->wake();
                // A link that ended meanwhile has offered again what it kept: this one goes too.
                if (link->left) offer_again(*link);
                co_return;
            }
            error = "peer link closed before the answer was written";
        } catch (const std::exception& e) {
            error = e.what();
        }
        at_work.reset();
        if (parts_.stopped) co_return;  // no link is left to take it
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
        asio::steady_timer pause(parts_.executor, delay);
        co_await pause.async_wait(asio::use_awaitable);
        delay = std::min(delay * 2, kAnswerRetryCap);
    }
}

// A link has as many requests at work at most; one read past that (the gate let it through once
// its wait ran out) is refused at once. What a cut link still brings was sent before its asker
// learnt of the cut, which waits for its answer on the next link: it is served, in its room.
void ForwardedServing::spawn(LinkPtr link, pm::ForwardedRequest request, std::shared_ptr<MemoryHold> room) {
    std::optional<LinkGate::Request> at_work;
    if (link->gate) at_work = link->gate->begin_request();
    const bool refused = link->gate && !at_work && !link->ending();
    auto serving = serve(std::move(link), std::move(request), std::move(room), std::move(at_work), refused);
    parts_.tasks.spawn(parts_.executor, std::move(serving));
}

// A request read after this node left its link silent past what the far end allows (it slept,
// say): the asker has most likely closed the link as dead and told its client the request failed,
// and carried out now it would do what the client was told it did not. The far end's close follows
// what it sent, and comes at once; a link that still stands a beat of the far end's later was kept
// (the far end stalled too, say), and the request is served.
void ForwardedServing::serve_unless_given_up(LinkPtr link, pm::ForwardedRequest request) {
    auto judging = judge_given_up(std::move(link), std::move(request));
    parts_.tasks.spawn(parts_.executor, std::move(judging));
}

asio::awaitable<void> ForwardedServing::judge_given_up(LinkPtr link, pm::ForwardedRequest request) {
    auto owner = hooks_.owner();
    const auto until = std::chrono::steady_clock::now() + link->far_beat_period() + kGivenUpWait;
    asio::steady_timer pause(parts_.executor);
    while (!link->left && !link->retired && !parts_.stopped && std::chrono::steady_clock::now() < until) {
        pause.expires_after(kGivenUpPoll);
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (parts_.stopped) co_return;
    if (link->left || link->retired) {
        not_served(link->node_id, request);
        co_return;
    }
    log::info(kNodeTarget, "forwarded request read after a silence of this node's - its link stands, serving it",
              {{"peer", link->node_id.to_string()}, {"request_id", request.request_id.to_string()}});
    link->own_silence->kept();
    if (!reads_only_own_records(request.payload)) co_await link->host_lane->idle();
    spawn(link, std::move(request), nullptr);
}

void ForwardedServing::not_served(const Uuid& peer, const pm::ForwardedRequest& request) {
    log::warn(kNodeTarget, "forwarded request read on a link its peer has given up - not served",
              {{"peer", peer.to_string()}, {"request_id", request.request_id.to_string()}});
}

void ForwardedServing::offer_again(const NodeLink& link) {
    if (parts_.stopped) return;
    for (auto& offer : recent_answers_.ended(link.link_id)) {
        auto again = offer_answer(link.node_id, std::move(offer));
        parts_.tasks.spawn(parts_.executor, std::move(again));
    }
}

asio::awaitable<void> ForwardedServing::expire_answers() {
    // A node with no forwarded traffic keeps nothing, and its expiry does not wake it.
    constexpr auto kNothingKept = std::chrono::hours(24);
    asio::steady_timer tick(parts_.executor);
    while (!parts_.stopped) {
        if (recent_answers_.empty()) {
            co_await kept_wake_->sleep(kNothingKept);
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none) co_return;
            continue;
        }
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::use_awaitable);
        recent_answers_.expire();
    }
}

}  // namespace velk::cluster
