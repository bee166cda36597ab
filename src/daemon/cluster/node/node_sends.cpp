// The send paths: one peer, every peer, lossy or awaited (their rules are the link sender's), and
// the snapshot a link is sent.
#include <filesystem>
#include <thread>
#include <tuple>

#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/transport/send_class.hpp"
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
        PeerFrame frame{false, wire::serialize_peer_message(wire::PeerMessage(pm::ChatUpserted{std::move(chat)}))};
        if (!co_await queue->push_waiting(std::move(frame), false)) co_return;
    }
}

}  // namespace

asio::awaitable<void> ClusterNode::send_critical(Uuid peer, wire::PeerMessage message,
                                                 std::shared_ptr<FrameReceipt> receipt) {
    auto link = link_of(peer);
    if (!link) throw PeerNotConnected(peer);
    co_await sender_->send_critical(std::move(link), std::move(message), std::move(receipt));
}

bool ClusterNode::send_to(const Uuid& peer, const wire::PeerMessage& message) {
    auto link = link_of(peer);
    if (!link) return false;
    return sender_->offer(link, message.kind(), LinkSender::frame_of(message), LinkSender::kSendOverload);
}

void ClusterNode::broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    sender_->broadcast(links_except(except), message);
}

void ClusterNode::broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    const auto links = links_except(except);
    if (links.empty()) return;
    sender_->broadcast_lossy(links, LinkSender::frame_of(message));
}

void ClusterNode::announce_metrics(const wire::PeerMessage& message) {
    const auto links = links_except();
    if (links.empty()) return;
    sender_->announce_metrics(links, LinkSender::frame_of(message), std::chrono::steady_clock::now(),
                              metrics_period_to_beating(links.size()));
}

void ClusterNode::send_snapshot(const Uuid& peer) {
    if (auto link = link_of(peer)) send_snapshot(link, nullptr);
}

void ClusterNode::send_snapshot(const std::shared_ptr<Link>& link, std::shared_ptr<FrameReceipt> receipt) {
    link->snapshot_begins();
    auto copy = state_->copy();
    log::info(kNodeTarget, "sending state snapshot to peer",
              {{"version", copy.version},
               {"sessions", copy.sessions.size()},
               {"projects", copy.projects.size()},
               {"chats", copy.chats.size()}});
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
    for (auto& [kind, frame, result] : released)
        sender_->offered(link, kind, std::move(frame), result, LinkSender::kBroadcastOverload);
    if (queued && !chats.empty())
        link->tasks->spawn(link->socket->executor(), send_chats_after_snapshot(link->queue, std::move(chats)));
}

}  // namespace velk::cluster
