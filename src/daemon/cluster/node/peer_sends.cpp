// The sends to the peers' links, and the snapshot a link is sent.
#include "daemon/cluster/node/peer_sends.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/transport/peer_beat.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "replication/cluster_state.hpp"
#include "util/test_hooks.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using namespace velk::awaitable_operators;

namespace {

// Takes the queue and the chats by value: the coroutine runs on after the call that spawned it has
// returned, so its frame must own both.
asio::awaitable<void> send_chats_after_snapshot(std::shared_ptr<LinkQueue> queue, std::vector<wire::ChatRecord> chats) {
    for (auto& chat : chats) {
        PeerFrame frame{false, wire::serialize_peer_message(wire::PeerMessage(pm::ChatUpserted{std::move(chat)}))};
        // False ends the loop at once: the chats still unsent go with the coroutine's frame.
        if (!co_await queue->push_waiting(std::move(frame), false)) co_return;
    }
}

}  // namespace

PeerSends::PeerSends(Parts parts, std::size_t message_limit) : parts_(parts), message_limit_(message_limit) {}

bool PeerSends::to(const Uuid& peer, const wire::PeerMessage& message) {
    auto link = parts_.table.link_of(peer);
    if (!link) return false;
    return parts_.sender.offer(link, message.kind(), LinkSender::frame_of(message), LinkSender::kSendOverload);
}

// The arguments are values because the body starts only when awaited. An unlinked peer therefore
// throws at the co_await, not at the call.
asio::awaitable<void> PeerSends::critical(Uuid peer, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) {
    auto link = parts_.table.link_of(peer);
    if (!link) throw PeerNotConnected(peer);
    co_await parts_.sender.send_critical(std::move(link), std::move(message), std::move(receipt));
}

void PeerSends::broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    parts_.sender.broadcast(parts_.table.links_except(except), message);
}

void PeerSends::broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    const auto links = parts_.table.links_except(except);
    // Checked before the frame is made, so a node with no links serializes nothing.
    if (links.empty()) return;
    parts_.sender.broadcast_lossy(links, LinkSender::frame_of(message));
}

void PeerSends::announce_metrics(const wire::PeerMessage& message) {
    const auto links = parts_.table.links_except(std::nullopt);
    if (links.empty()) return;
    parts_.sender.announce_metrics(links, LinkSender::frame_of(message), std::chrono::steady_clock::now(),
                                   metrics_period_to_beating(links.size()));
}

asio::awaitable<bool> PeerSends::output(Uuid peer, pm::SessionOutput output) {
    auto link = parts_.table.link_of(peer);
    // The local `link` keeps the link and its queue alive while the push below waits for room.
    if (!link) co_return false;
    PeerFrame frame{true, wire::encode_peer_output_frame(output)};
    co_return co_await link->queue->push_waiting(std::move(frame), true);
}

void PeerSends::snapshot(const Uuid& peer) {
    if (auto link = parts_.table.link_of(peer)) snapshot(link, nullptr);
}

PeerSends::Made PeerSends::make_snapshot() {
    // Read before the copy, and the order matters. If the version goes from 7 to 8 in between, the
    // newer copy is filed under 7 and the next call, reading 8, makes a fresh text. Read after the
    // copy, state 7 could be filed under 8 and served as current.
    const auto version = parts_.state.version();
    {
        std::lock_guard lock(mutex_);
        // The text is held weakly, so it can be reused only while some frame still owns it. A hit
        // returns no chats, which is right because only texts with nothing left to follow are
        // stored.
        if (auto text = last_text_.lock(); text && last_version_ == version) return Made{std::move(text), {}};
    }
    // Copied and serialized outside the lock. Two callers may each make a text for the same
    // version; the later one to store it wins.
    auto copy = parts_.state.copy();
    log::info(kNodeTarget, "sending state snapshot to peer",
              {{"version", copy.version},
               {"sessions", copy.sessions.size()},
               {"projects", copy.projects.size()},
               {"chats", copy.chats.size()}});
    if (auto file = test_hooks::snapshot_waits_for_file())
        while (!std::filesystem::exists(*file)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wire::PeerMessage message(pm::StateSnapshot{std::move(copy)});
    std::string text = wire::serialize_peer_message(message);
    // A peer refuses a message over its limit. Chats (their workspaces and transcripts) are what
    // grows without bound, and a snapshot merges them exactly as single chat changes do: they
    // then follow the snapshot one message each.
    Made made;
    // A text exactly at the limit still goes whole; one byte more moves the chats out.
    if (text.size() > message_limit_) {
        auto& state = message.get_if<pm::StateSnapshot>()->state;
        for (auto& [_, chat] : state.chats) made.chats.push_back(std::move(chat));
        state.chats.clear();
        log::warn(kNodeTarget, "state snapshot larger than one peer message - sending its chats one by one",
                  {{"bytes", text.size()}, {"limit", message_limit_}, {"chats", made.chats.size()}});
        text = wire::serialize_peer_message(message);
    }
    made.text = std::make_shared<const std::string>(std::move(text));
    // A text without its chats must not be stored: a later link would reuse it, be given no chats
    // to follow, and miss them.
    if (made.chats.empty()) {
        std::lock_guard lock(mutex_);
        last_version_ = version;
        last_text_ = made.text;
    }
    return made;
}

void PeerSends::snapshot(const LinkPtr& link, std::shared_ptr<FrameReceipt> receipt) {
    // Must come before the state is copied. A change broadcast after the copy but before this call
    // would not be held back, and could reach the peer ahead of a snapshot that lacks it.
    link->snapshot_begins();
    auto made = make_snapshot();
    PeerFrame frame;
    frame.shared = std::move(made.text);
    frame.receipt = std::move(receipt);
    NodeLink::Released released;
    const bool queued = link->snapshot_made(std::move(frame), released) == Enqueued::queued;
    // What was held back has now been offered to the queue; each result goes to the sender, which
    // applies the broadcast rules for a full queue.
    for (auto& [kind, frame, result] : released)
        parts_.sender.offered(link, kind, std::move(frame), result, LinkSender::kBroadcastOverload);
    // The chats go only behind a snapshot that was queued. They wait for room in a task of the
    // link, so this call does not block on a slow peer.
    if (queued && !made.chats.empty())
        link->tasks->spawn(link->socket->executor(), send_chats_after_snapshot(link->queue, std::move(made.chats)));
}

void PeerSends::snapshot_to_all() {
    const auto peers = parts_.table.peers();
    log::info(kNodeTarget, "broadcasting full snapshot (anti-entropy)", {{"peers", peers.size()}});
    // Looks each link up again, so a peer that left since the list was taken is skipped.
    for (const auto& peer : peers) snapshot(peer);
}

asio::awaitable<std::optional<std::size_t>> PeerSends::final_snapshot(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto links = parts_.table.links_except(std::nullopt);
    if (links.empty()) {
        log::info(kNodeTarget, "drain: no connected peers");
        co_return std::size_t{0};
    }
    const std::size_t peers = links.size();
    log::info(kNodeTarget, "drain: broadcasting final state snapshot", {{"peers", peers}});
    // One slot per peer, filled when its snapshot was written or dropped: the process must not
    // end while a snapshot still sits in a link's queue.
    using Settled = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // With room for one signal per peer, `try_send` finds space even if all receipts settle before
    // the first receive. Shared with the receipts, since they may fire after a timeout has ended
    // this coroutine.
    auto settled = std::make_shared<Settled>(co_await asio::this_coro::executor, peers);
    for (const auto& link : links)
        snapshot(link, std::make_shared<FrameReceipt>(
                           [settled](FrameFate) { settled->try_send(boost::system::error_code{}); }));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // One absolute expiry for the whole loop: with 5 seconds for three peers, a first one that
    // takes 4 leaves 1 for the other two.
    if (deadline) timer.expires_at(*deadline);
    for (std::size_t i = 0; i < peers; ++i) {
        if (!deadline) {
            co_await settled->async_receive(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto first = co_await (settled->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        // Index 1 is the timer, the second operand above. Snapshots still queued are not
        // withdrawn.
        if (first.index() == 1) co_return std::nullopt;
    }
    log::info(kNodeTarget, "drain: final snapshot sent to all peers", {{"peers", peers}});
    co_return peers;
}

}  // namespace velk::cluster
