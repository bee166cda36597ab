// Requests this node forwards to the node that serves them, and their waits on the answers.
#include "daemon/cluster/node/forwarded_asks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {
// Every requester writes this hop count. A node that serves a request forwards what it must as
// a request of its own, so the count guards no loop: it is carried, never acted on (a peer that
// writes none, or 0, is served like any other).
constexpr std::uint8_t kForwardHops = 4;
// How often a request its link dropped unsent looks for the peer's next link.
constexpr std::chrono::milliseconds kUnsentRetry{100};
// Longer than a few ticks of the host stall monitor.
constexpr std::chrono::seconds kStallSettle{1};
// How often a request whose time-out passed while its peer was asleep looks for the peer's waking.
constexpr std::chrono::milliseconds kSleeperPoll{250};

// What the asker is told when no answer came within `waited`.
std::string timed_out_after(std::chrono::seconds waited) {
    return "forwarded request to peer timed out after " + std::to_string(waited.count()) + "s";
}
}  // namespace

ForwardedAsks::ForwardedAsks(std::size_t in_flight, Parts parts, Hooks hooks)
    : parts_(std::move(parts)), hooks_(std::move(hooks)), window_(in_flight) {}

void ForwardedAsks::after_grace(Bounced waiters) {
    auto failing = fail_after_grace(std::move(waiters));
    parts_.tasks.spawn(parts_.executor, std::move(failing));
}

// Its receipt tells the waiter when the link dropped it unsent.
asio::awaitable<void> ForwardedAsks::send(Uuid target, std::shared_ptr<Waiter> waiter, wire::PeerMessage request) {
    std::uint64_t link_id = 0;
    if (auto link = parts_.table.link_of(target)) link_id = link->link_id;
    waiter->link_id = link_id;
    waiter->lost = Waiter::Lost::no;
    // Only one that never left is sent again: the peer may have one whose write failed. A drop
    // reported once the request went out again on a later link is of no more interest.
    auto receipt = std::make_shared<FrameReceipt>([waiter, link_id](FrameFate fate) {
        if (fate == FrameFate::dropped && waiter->link_id == link_id) waiter->channel->try_send(kUnsent, std::string());
    });
    co_await hooks_.send_critical(target, std::move(request), std::move(receipt));
}

// The answer, or why there is none: the first word on the waiter's channel that does not ask for
// the request to be sent again. One its link dropped unsent never reached the peer, and a read
// whose link ended is asked again: each goes out on the peer's next link; the end of the grace,
// or the time-out, ends the wait meanwhile. A sleeper's poll met on the way decides nothing: it is
// answered once the request is out again, and the asker looks at the new link.
asio::awaitable<std::tuple<boost::system::error_code, std::string>> ForwardedAsks::await_answer(
    Uuid target, std::shared_ptr<Waiter> waiter, wire::PeerMessage request) {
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
            if (auto link = parts_.table.link_of(target); link && link->link_id != left) {
                try {
                    co_await send(target, waiter, request);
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

asio::awaitable<std::string> ForwardedAsks::ask(Uuid target, std::string payload, std::chrono::milliseconds timeout,
                                                OnLinkEnd on_end) {
    auto executor = co_await asio::this_coro::executor;
    if (const auto forced = test_hooks::forward_timeout()) timeout = *forced;
    // Held until the request ends; its time-out runs from when it is sent.
    auto place = co_await window_.enter(target);
    auto waiter = std::make_shared<Waiter>();
    waiter->target = target;
    waiter->on_end = on_end;
    // Room for the words that ask for it to be sent again (its drop and its link's end) and a
    // sleeper's poll beside the one that decides.
    waiter->channel = std::make_shared<AnswerChannel>(executor, 4);
    const Uuid request_id = Uuid::new_v4();
    parts_.waiting.add(request_id, waiter);
    // However this ends (answer, time-out, cancellation), the waiter leaves the table.
    struct Remove {
        WaitingRequests& waiting;
        Uuid id;
        ~Remove() { waiting.remove(id); }
    } remove{parts_.waiting, request_id};
    const wire::PeerMessage request(pm::ForwardedRequest{request_id, std::move(payload), kForwardHops});
    co_await send(target, waiter, request);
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
        parts_.sender.forward_answered(target);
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
    parts_.sender.forward_timed_out(target);
    throw Error(timed_out);
}

bool ForwardedAsks::unheard_since(const Uuid& peer, std::uint64_t link_id,
                                  std::chrono::steady_clock::time_point since) const {
    const auto link = parts_.table.link_of(peer);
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
asio::awaitable<void> ForwardedAsks::fail_after_grace(Bounced waiters) {
    auto owner = hooks_.owner();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint64_t> ended;
    for (const auto& [_, link_id] : waiters) ended.push_back(link_id);
    std::sort(ended.begin(), ended.end());
    ended.erase(std::unique(ended.begin(), ended.end()), ended.end());
    const Uuid peer = waiters.empty() ? Uuid{} : waiters.front().first->target;
    parts_.waiting.graces_begin(ended, start);
    asio::steady_timer grace(parts_.executor);
    while (!parts_.stopped) {
        std::optional<std::chrono::steady_clock::time_point> next;
        std::optional<std::chrono::steady_clock::time_point> relinked;
        if (auto link = parts_.table.link_of(peer);
            link && !std::binary_search(ended.begin(), ended.end(), link->link_id))
            relinked = link->made;
        for (const auto& w : parts_.waiting.due(waiters, start, relinked, next))
            w->fail(asio::error::connection_aborted);
        if (!next) break;
        grace.expires_at(*next);
        boost::system::error_code ec;
        co_await grace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    parts_.waiting.graces_end(ended);
}

}  // namespace velk::cluster
