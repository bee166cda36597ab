// The send paths: one peer, every peer, lossy or awaited, what a full queue or a run of time-outs
// means for the peer, and the snapshot a link is sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <thread>
#include <tuple>

#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/send_class.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

// Waits for room for each: a large cluster has more chats than the queue holds.
asio::awaitable<void> send_chats_after_snapshot(std::shared_ptr<LinkQueue> queue, std::vector<wire::ChatRecord> chats) {
    for (auto& chat : chats) {
        // Each chat is moved out of its record and goes as ordinary serialized text, outside the
        // output lane.
        PeerFrame frame{false, wire::serialize_peer_message(wire::PeerMessage(pm::ChatUpserted{std::move(chat)}))};
        // A false push ends the run: the chats left over go unsent, and nobody is told. The
        // coroutine shares ownership of the queue, so the wait for room cannot outlive it.
        if (!co_await queue->push_waiting(std::move(frame), false)) co_return;
    }
}

constexpr std::string_view kBroadcastOverload =
    "critical broadcast message dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect";

// A session's output goes in the queue's own lane.
Enqueued push(LinkQueue& queue, wire::PeerMessageKind kind, const PeerFrame& frame) {
    return queue.try_push(frame, kind == wire::PeerMessageKind::SessionOutput);
}

// Session output gets its own encoding and is marked by the frame's first field; every other kind
// is serialized as text. Callers with several links build one frame here and hand each link a
// copy.
PeerFrame frame_of(const wire::PeerMessage& message) {
    if (const auto* out = message.get_if<pm::SessionOutput>()) return PeerFrame{true, wire::encode_peer_output_frame(*out)};
    return PeerFrame{false, wire::serialize_peer_message(message)};
}

}  // namespace

// Turns what the queue answered into what it means for the peer. True says the caller has nothing
// to report, which includes a lossy message that was dropped; false says the message is lost and
// mattered.
bool ClusterNode::settle_send(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, Enqueued result,
                              std::string_view overload_line) {
    const SendClass klass = send_class(kind);
    const Uuid& peer = link->node_id;
    if (result == Enqueued::queued) {
        // A lossy frame that found room leaves the streak alone, so only a queued critical or
        // awaitable message ends a run of time-outs.
        if (klass != SendClass::lossy) awaitable_streaks_.clear(peer);
        return true;
    }
    // A closed queue neither counts towards the streak nor causes a disconnect.
    if (result == Enqueued::closed) return false;
    if (result == Enqueued::timed_out) {
        // One time-out does not cut the peer: it adds to the streak, and note_timeout decides at
        // the threshold.
        note_awaitable_timeout(peer);
        return false;
    }
    if (klass == SendClass::lossy) {
        log::debug(kTransportTarget, "dropping lossy peer message: outbound channel full", {{"peer", peer.to_string()}});
        link->queue->shed = true;
        return true;
    }
    // A critical message is left here with a full queue. The peer would go on with a gap in its
    // state, so the link is cut and the snapshot of the next connect fills it.
    log::warn(kTransportTarget, overload_line, {{"peer", peer.to_string()}});
    disconnect_for_overload(peer);
    return false;
}

bool ClusterNode::offer(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, PeerFrame frame,
                        std::string_view overload_line) {
    // push takes the frame by const reference, so after a full queue it is still whole and can be
    // moved into the wait.
    const auto result = push(*link->queue, kind, frame);
    return offered(link, kind, std::move(frame), result, overload_line);
}

// Apart from offer, because send_snapshot comes with frames that were already tried: they need
// their result judged, not a second push.
bool ClusterNode::offered(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, PeerFrame frame,
                          Enqueued result, std::string_view overload_line) {
    // A request or answer that finds no room waits for it, apart from the caller.
    if (result == Enqueued::full && send_class(kind) == SendClass::awaitable) {
        asio::co_spawn(executor_, send_awaiting(link, kind, std::move(frame)), asio::detached);
        // True here means only that the frame is waiting. If it times out later, the caller does
        // not hear of it; the peer's streak does.
        return true;
    }
    return settle_send(link, kind, result, overload_line);
}

asio::awaitable<void> ClusterNode::send_awaiting(std::shared_ptr<Link> link, wire::PeerMessageKind kind, PeerFrame frame) {
    // The coroutine runs detached, so it must itself keep the node alive until settle_send has
    // run.
    auto self = shared_from_this();
    const auto result = co_await link->queue->push_within(std::move(frame), false, kAwaitableSendWait);
    settle_send(link, kind, result, {});
}

// Unlike send_to, reports a failure by throwing, and waits for room itself when the message is
// awaitable. A lossy message dropped on a full queue still returns normally.
asio::awaitable<void> ClusterNode::send_critical(Uuid peer, wire::PeerMessage message,
                                                std::shared_ptr<FrameReceipt> receipt) {
    auto link = link_of(peer);
    if (!link) throw PeerNotConnected(peer);
    const auto kind = message.kind();
    const bool output = kind == wire::PeerMessageKind::SessionOutput;
    PeerFrame frame = frame_of(message);
    // Attached before the push, since the frame is moved into the queue and cannot be reached
    // afterwards.
    frame.receipt = std::move(receipt);
    Enqueued result;
    if (send_class(kind) == SendClass::awaitable)
        result = co_await link->queue->push_within(std::move(frame), output, kAwaitableSendWait);
    else
        result = link->queue->try_push(std::move(frame), output);
    if (settle_send(link, kind, result,
                    "critical send dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect"))
        co_return;
    const std::string id = peer.to_string();
    // settle_send has already disconnected the peer by now, as the text says.
    if (result == Enqueued::full) throw Error("peer " + id + " overloaded; disconnected");
    throw Error("peer " + id + " send failed: " +
                (result == Enqueued::timed_out ? "peer outbound channel send timed out" : "peer outbound channel closed"));
}

// True means taken, not delivered: the frame may still be waiting for room, or be a lossy one that
// was dropped. False means no link, a closed queue, or a full one for a critical message.
bool ClusterNode::send_to(const Uuid& peer, const wire::PeerMessage& message) {
    auto link = link_of(peer);
    if (!link) return false;
    return offer(link, message.kind(), frame_of(message),
                 "critical send dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect");
}

void ClusterNode::broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    const auto links = links_except(except);
    if (links.empty()) return;
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links) {
        if (!link->queue->is_open()) {
            log::warn(kTransportTarget, "broadcast send failed",
                      {{"peer", link->node_id.to_string()}, {"error", "peer outbound channel closed"}});
            continue;
        }
        // A frame the link holds back is not offered as well; send_snapshot gets such frames back
        // as released ones and settles them there.
        if (link->hold(message.kind(), frame)) continue;
        // The result is ignored on purpose of the loop: one peer's failure must not keep the
        // message from the others.
        offer(link, message.kind(), frame, kBroadcastOverload);
    }
}

// Drops on a full queue whatever the message's kind, without asking send_class, so it never waits
// and never disconnects a peer.
void ClusterNode::broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    const auto links = links_except(except);
    if (links.empty()) return;
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links)
        if (link->queue->try_push(frame, false) == Enqueued::full) {
            log::debug(kTransportTarget, "dropping lossy peer message: outbound channel full",
                       {{"peer", link->node_id.to_string()}});
            link->queue->shed = true;
        }
}

void ClusterNode::announce_metrics(const wire::PeerMessage& message) {
    const auto links = links_except();
    if (links.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto period = metrics_period_to_beating(links.size());
    // The loop passes every 10 s: a pass a little early counts, rather than a whole period late.
    constexpr auto kEarly = std::chrono::seconds(2);
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links) {
        // With a period of 30 s, a link last served 28 s ago is due (28 + 2 is not below 30), one
        // served 27 s ago is not. A link that does not beat gets every pass, because the silence
        // detector allows it only the short limit.
        if (link->socket->beats() && now - link->metrics_sent_at + kEarly < period) continue;
        // Set before the push, so a dropped frame uses up the period too.
        link->metrics_sent_at = now;
        if (link->queue->try_push(frame, false) == Enqueued::full) {
            log::debug(kTransportTarget, "dropping lossy peer message: outbound channel full",
                       {{"peer", link->node_id.to_string()}});
            link->queue->shed = true;
        }
    }
}

void ClusterNode::note_timeout(TimeoutStreaks& streaks, const Uuid& peer, const TimeoutLines& lines) {
    using Kind = TimeoutStreaks::Outcome::Kind;
    // The host's stall goes in with the time, so that a run of time-outs this process caused
    // itself can be held instead of cutting the peer.
    const auto outcome = streaks.record(peer, std::chrono::steady_clock::now(), host_stall());
    const auto threshold = streaks.threshold();
    if (outcome.kind == Kind::below_threshold) {
        log::debug(kTransportTarget, lines.counted,
                   {{"peer", peer.to_string()}, {"consecutive", outcome.consecutive}, {"threshold", threshold}});
    } else if (outcome.kind == Kind::held) {
        // This process was suspended or starved, not the peer: cutting it would partition us.
        log::info(kTransportTarget, lines.held,
                  {{"peer", peer.to_string()}, {"threshold", threshold}, {"streak_wall_secs", outcome.streak_wall_secs},
                   {"host_stall_secs", outcome.host_stall_secs}});
    } else {
        log::warn(kTransportTarget, lines.cut, {{"peer", peer.to_string()}, {"threshold", threshold}});
        disconnect_for_overload(peer);
    }
}

void ClusterNode::note_awaitable_timeout(const Uuid& peer) {
    note_timeout(awaitable_streaks_, peer,
                 {"awaitable send timeout to peer",
                  "awaitable timeout threshold reached but host was load-stalled - holding peer, not partitioning self",
                  "awaitable timeout threshold reached - disconnecting peer to fast-fail subsequent sends"});
}

void ClusterNode::note_forward_timeout(const Uuid& peer) {
    // Counted apart from the send time-outs: a peer can take requests and yet never answer them.
    note_timeout(forward_streaks_, peer,
                 {"forwarded-request response timeout from peer",
                  "forward response timeout threshold reached but host was load-stalled - holding peer, not "
                  "partitioning self",
                  "forward response timeout threshold reached - disconnecting peer (wedged return path) to force reconnect"});
}

void ClusterNode::send_snapshot(const Uuid& peer) {
    if (auto link = link_of(peer)) send_snapshot(link, nullptr);
}

void ClusterNode::send_snapshot(const std::shared_ptr<Link>& link, std::shared_ptr<FrameReceipt> receipt) {
    // Must come before the copy. In the other order, a change broadcast between the two would be
    // neither in the snapshot nor held to follow it.
    link->snapshot_begins();
    auto copy = state_->copy();
    log::info(kNodeTarget, "sending state snapshot to peer",
              {{"version", copy.version}, {"sessions", copy.sessions.size()}, {"projects", copy.projects.size()},
               {"chats", copy.chats.size()}});
    // Blocks the calling thread, not just a coroutine, until the file exists.
    if (auto file = test_hooks::snapshot_waits_for_file())
        while (!std::filesystem::exists(*file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wire::PeerMessage message(pm::StateSnapshot{std::move(copy)});
    std::string text = wire::serialize_peer_message(message);
    // A peer refuses a message over the link's limit. Chats (their workspaces and transcripts)
    // are what grows without bound, and a snapshot merges them exactly as single chat changes
    // do: they then follow the snapshot one message each.
    std::vector<wire::ChatRecord> chats;
    if (text.size() > kPeerMessageLimit) {
        auto& state = message.get_if<pm::StateSnapshot>()->state;
        for (auto& [_, chat] : state.chats) chats.push_back(std::move(chat));
        // The chats were moved from, so their emptied entries must go before the state is
        // serialized again.
        state.chats.clear();
        log::warn(kNodeTarget, "state snapshot larger than one peer message - sending its chats one by one",
                  {{"bytes", text.size()}, {"limit", kPeerMessageLimit}, {"chats", chats.size()}});
        text = wire::serialize_peer_message(message);
    }
    // Dropped when there is no room (the receipt then reports it unwritten); the peer gets
    // another on its next connect.
    Link::Released released;
    const bool queued =
        link->snapshot_made(PeerFrame{false, std::move(text), std::move(receipt)}, released) == Enqueued::queued;
    // These were tried as the snapshot was queued: a full queue now makes an awaitable one wait
    // and a critical one cut the link.
    for (auto& [kind, frame, result] : released) offered(link, kind, std::move(frame), result, kBroadcastOverload);
    // Without the snapshot in the queue the chats would have nothing to follow, so they are not
    // sent then.
    if (queued && !chats.empty())
        asio::co_spawn(link->socket->executor(), send_chats_after_snapshot(link->queue, std::move(chats)), asio::detached);
}

}  // namespace velk::cluster
