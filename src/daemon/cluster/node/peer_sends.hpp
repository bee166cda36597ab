#pragma once
// What the node sends on its peers' links: to one peer, to every peer but one, lossy, its metrics,
// awaited, a session's output, and the snapshot of the replicated state to one link or every link.
// What a full or slow queue means for the peer is the link sender's; what a snapshot adds:
// - what is broadcast while it is copied waits and follows it (node_link.hpp);
// - one larger than a peer takes in a message leaves its chats out, and they follow it one
//   message each, in order, waiting for room (a large cluster has more than the queue holds);
// - one that finds no room is dropped, its receipt told so; the peer gets another on its next
//   link;
// - its text is made once for every link it goes to while the state stays as it was, and held
//   once until the last link has written it: what the daemon holds of it is one copy of the
//   state it replicates, however many links do not read.
// Its lock guards that last text alone.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/chat.hpp"

#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::replication {
class ClusterState;
}

namespace velk::cluster {

class FrameReceipt;
class LinkSender;
class LinkTable;
struct NodeLink;

class PeerSends {
public:
    using LinkPtr = std::shared_ptr<NodeLink>;

    // The owner's parts it goes through; they outlive it.
    struct Parts {
        LinkTable& table;
        LinkSender& sender;
        replication::ClusterState& state;
    };
    // `message_limit`: the largest message a peer takes.
    PeerSends(Parts parts, std::size_t message_limit);

    // Queues a message to one peer; false when it is not linked or was cut for a full queue.
    bool to(const Uuid& peer, const wire::PeerMessage& message);
    // The same, awaited (LinkSender::send_critical). Throws "peer not connected: <id>" as well.
    boost::asio::awaitable<void> critical(Uuid peer, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt);
    // To every linked peer but `except`; a full queue cuts that peer.
    void broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except);
    // The same; a peer whose queue is full misses it and keeps its link.
    void broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except);
    // This node's metrics, lossy, to a peer that beats only once a metrics_period_to_beating.
    void announce_metrics(const wire::PeerMessage& message);
    // One output chunk to a peer, waiting for room; false once its link is gone.
    boost::asio::awaitable<bool> output(Uuid peer, wire::peer_message::SessionOutput output);

    // The replicated state to `peer`'s link, to `link` (`receipt`, when given, tells whether it
    // was written), or to every linked peer.
    void snapshot(const Uuid& peer);
    void snapshot(const LinkPtr& link, std::shared_ptr<FrameReceipt> receipt);
    void snapshot_to_all();
    // A snapshot to every linked peer, awaited until each has been written or dropped. The number
    // of peers offered one, or nothing when `deadline` passed first.
    boost::asio::awaitable<std::optional<std::size_t>> final_snapshot(
        std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    // The snapshot's text for the state as it is now, and the chats that follow it one message
    // each (when the text would be over a peer's limit with them; the text is then the link's own).
    struct Made {
        std::shared_ptr<const std::string> text;
        std::vector<wire::ChatRecord> chats;
    };
    Made make_snapshot();

    Parts parts_;
    const std::size_t message_limit_;
    std::mutex mutex_;
    std::uint64_t last_version_ = 0;
    std::weak_ptr<const std::string> last_text_;
};

}  // namespace velk::cluster
