/*
 * Puts peer messages on link queues and turns each push's outcome into a result for the caller
 * and, where needed, a cut of the peer. Single sends go through offer or send_critical and end in
 * settle, which decides by outcome first and message class second. broadcast encodes once and
 * offers the frame to each link, while the lossy paths push directly and only mark a full link.
 * Time-outs of awaited sends and of forwarded requests are counted per peer in two separate runs,
 * both judged by note_timeout.
 */
#include "daemon/cluster/parts/link_sender.hpp"

#include "daemon/cluster/transport/send_class.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

// A session's output goes in the queue's own lane.
Enqueued push_by_lane(LinkQueue& queue, wire::PeerMessageKind kind, const PeerFrame& frame) {
    return queue.try_push(frame, kind == wire::PeerMessageKind::SessionOutput);
}

}  // namespace

LinkSender::LinkSender(Hooks hooks) : hooks_(std::move(hooks)) {}

// The flag beside the payload marks it as binary. The receipt is left unset; send_critical adds
// its own afterwards.
PeerFrame LinkSender::frame_of(const wire::PeerMessage& message) {
    if (const auto* out = message.get_if<pm::SessionOutput>())
        return PeerFrame{true, wire::encode_peer_output_frame(*out)};
    return PeerFrame{false, wire::serialize_peer_message(message)};
}

void LinkSender::shed(NodeLink& link) {
    log::debug(log_target::cluster_transport, "dropping lossy peer message: outbound channel full",
               {{"peer", link.node_id.to_string()}});
    // Only marks the link; the frame is gone, and neither the peer's run of time-outs nor the link
    // itself is touched.
    link.queue->shed = true;
}

// The one place where an outcome becomes a verdict. True also covers a lossy frame that was
// dropped, so a caller cannot read it as proof of queueing. overload_line is logged only for a
// full queue and a class that is not lossy.
bool LinkSender::settle(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, Enqueued result,
                        std::string_view overload_line) {
    const SendClass klass = send_class(kind);
    const Uuid& peer = link->node_id;
    if (result == Enqueued::queued) {
        // A lossy frame that fits does not end the run: with five time-outs counted, it leaves
        // them at five, while any other queued frame passing here starts the count again.
        if (klass != SendClass::lossy) awaitable_streaks_.clear(peer);
        return true;
    }
    if (result == Enqueued::closed) return false;
    if (result == Enqueued::timed_out) {
        // May cut the peer, but this send has failed whether or not the run has reached its
        // threshold.
        note_awaitable_timeout(peer);
        return false;
    }
    if (klass == SendClass::lossy) {
        shed(*link);
        return true;
    }
    log::warn(log_target::cluster_transport, overload_line, {{"peer", peer.to_string()}});
    hooks_.cut(peer);
    return false;
}

bool LinkSender::offer(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, PeerFrame frame,
                       std::string_view overload_line) {
    // The push gets the frame by const reference, so it is still whole here and can be handed on
    // to wait if the queue was full.
    const auto result = push_by_lane(*link->queue, kind, frame);
    return offered(link, kind, std::move(frame), result, overload_line);
}

bool LinkSender::offered(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, PeerFrame frame,
                         Enqueued result, std::string_view overload_line) {
    // A request or answer that finds no room waits for it, apart from the caller.
    if (result == Enqueued::full && send_class(kind) == SendClass::awaitable) {
        // True here means the send is under way, not queued: a later time-out or closed queue
        // reaches settle in the spawned coroutine and never this caller.
        hooks_.spawn(link, send_awaiting(link, kind, std::move(frame)));
        return true;
    }
    return settle(link, kind, result, overload_line);
}

asio::awaitable<void> LinkSender::send_awaiting(std::shared_ptr<NodeLink> link, wire::PeerMessageKind kind,
                                                PeerFrame frame) {
    // Both the link and the frame are taken by value, so they outlive the caller that went on
    // without them.
    const auto result = co_await link->queue->push_within(std::move(frame), false, kAwaitableSendWait);
    settle(link, kind, result, {});
}

asio::awaitable<void> LinkSender::send_critical(std::shared_ptr<NodeLink> link, wire::PeerMessage message,
                                                std::shared_ptr<FrameReceipt> receipt) {
    const auto kind = message.kind();
    const bool output = kind == wire::PeerMessageKind::SessionOutput;
    PeerFrame frame = frame_of(message);
    frame.receipt = std::move(receipt);
    Enqueued result;
    // Only the awaitable class may suspend here; for the others a full queue is final at once.
    if (send_class(kind) == SendClass::awaitable)
        result = co_await link->queue->push_within(std::move(frame), output, kAwaitableSendWait);
    else
        result = link->queue->try_push(std::move(frame), output);
    // Settled before anything is thrown, so a cut or a counted time-out has already happened when
    // the caller sees the error. A dropped lossy message returns normally.
    if (settle(link, kind, result, kSendOverload)) co_return;
    const std::string id = link->node_id.to_string();
    if (result == Enqueued::full) throw Error("peer " + id + " overloaded; disconnected");
    throw Error(
        "peer " + id + " send failed: " +
        (result == Enqueued::timed_out ? "peer outbound channel send timed out" : "peer outbound channel closed"));
}

void LinkSender::broadcast(const Links& links, const wire::PeerMessage& message) {
    if (links.empty()) return;
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links) {
        // offer would return false for a closed queue without a log line, so the warning is given
        // here and the other links still get the message.
        if (!link->queue->is_open()) {
            log::warn(log_target::cluster_transport, "broadcast send failed",
                      {{"peer", link->node_id.to_string()}, {"error", "peer outbound channel closed"}});
            continue;
        }
        // A held frame is not pushed now; its outcome comes with the snapshot's release and is
        // then passed to offered.
        if (link->hold(message.kind(), frame)) continue;
        offer(link, message.kind(), frame, kBroadcastOverload);
    }
}

void LinkSender::broadcast_lossy(const Links& links, const PeerFrame& frame) {
    // A closed queue is passed over silently, and no outcome here counts for or against a run of
    // time-outs.
    for (const auto& link : links)
        if (link->queue->try_push(frame, false) == Enqueued::full) shed(*link);
}

void LinkSender::announce_metrics(const Links& links, const PeerFrame& frame, std::chrono::steady_clock::time_point now,
                                  std::chrono::steady_clock::duration period) {
    // The loop passes every 10 s: a pass a little early counts, rather than a whole period late.
    constexpr auto kEarly = std::chrono::seconds(2);
    for (const auto& link : links) {
        // With a period of 60 s, a link last served 58 s ago is due (58 + 2 is not below 60), one
        // served 57 s ago is not. A link that does not beat gets the metrics on each pass.
        if (link->socket->beats() && now - link->metrics_sent_at + kEarly < period) continue;
        // Stamped before the push, so on a link that beats a dropped frame is not retried until
        // the next one is due.
        link->metrics_sent_at = now;
        if (link->queue->try_push(frame, false) == Enqueued::full) shed(*link);
    }
}

void LinkSender::note_timeout(TimeoutStreaks& streaks, const Uuid& peer, const TimeoutLines& lines) {
    using Kind = TimeoutStreaks::Outcome::Kind;
    // The host's stall reading is taken with each time-out, so the run can be set against how long
    // this host itself stood still.
    const auto outcome = streaks.record(peer, std::chrono::steady_clock::now(), hooks_.stall());
    const auto threshold = streaks.threshold();
    if (outcome.kind == Kind::below_threshold) {
        log::debug(log_target::cluster_transport, lines.counted,
                   {{"peer", peer.to_string()}, {"consecutive", outcome.consecutive}, {"threshold", threshold}});
    } else if (outcome.kind == Kind::held) {
        // This process was suspended or starved, not the peer: cutting it would partition us.
        log::info(log_target::cluster_transport, lines.held,
                  {{"peer", peer.to_string()},
                   {"threshold", threshold},
                   {"streak_wall_secs", outcome.streak_wall_secs},
                   {"host_stall_secs", outcome.host_stall_secs}});
    } else {
        log::warn(log_target::cluster_transport, lines.cut, {{"peer", peer.to_string()}, {"threshold", threshold}});
        // Reached only when the outcome is neither below the threshold nor held; the reason is
        // logged before the owner's hook runs.
        hooks_.cut(peer);
    }
}

void LinkSender::note_awaitable_timeout(const Uuid& peer) {
    note_timeout(awaitable_streaks_, peer,
                 {"awaitable send timeout to peer",
                  "awaitable timeout threshold reached but host was load-stalled - holding peer, not partitioning self",
                  "awaitable timeout threshold reached - disconnecting peer to fast-fail subsequent sends"});
}

void LinkSender::forward_answered(const Uuid& peer) { forward_streaks_.clear(peer); }

// Kept apart from the awaited sends: a peer may take frames from its queue and still never answer,
// and sends that succeed must not clear that run.
void LinkSender::forward_timed_out(const Uuid& peer) {
    note_timeout(
        forward_streaks_, peer,
        {"forwarded-request response timeout from peer",
         "forward response timeout threshold reached but host was load-stalled - holding peer, not "
         "partitioning self",
         "forward response timeout threshold reached - disconnecting peer (wedged return path) to force reconnect"});
}

void LinkSender::forget(const Uuid& peer) {
    forward_streaks_.clear(peer);
    awaitable_streaks_.clear(peer);
}

}  // namespace velk::cluster
