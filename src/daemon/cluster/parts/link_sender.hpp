#pragma once
// How a message goes onto a peer link's queue, and what a full queue or a run of time-outs means
// for the peer, by the message's class (send_class.hpp):
// - a request or an answer that finds no room waits for it (up to 8 s) apart from its caller;
// - a lossy message that finds no room is dropped, the send still succeeds, and the link is
//   marked to catch its peer up once its queue drains;
// - any other message that finds no room cuts the peer, whose copy of the state would fall
//   behind, so that it reconnects and is resnapshotted;
// - six awaited sends to one peer in a row that ran out of time cut it too, as do two forwarded
//   requests in a row left unanswered; a run is held, not cut, while this host itself stalled.
// What is broadcast while a snapshot to the link is in the making waits behind it (node_link.hpp).
// The cut, the host's stall reading and where a waiting send runs are the owner's. The sender
// holds no lock of its own (the time-out runs keep theirs, leaves) and calls the owner with none.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "daemon/cluster/parts/node_link.hpp"
#include "daemon/cluster/parts/timeout_streaks.hpp"
#include "daemon/cluster/transport/link_queue.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class LinkSender {
public:
    using Links = std::vector<std::shared_ptr<NodeLink>>;
    struct Hooks {
        // Cuts a peer that cannot keep up or looks wedged; the sender has logged why.
        std::function<void(const Uuid&)> cut;
        // The host's cumulative stall reading now.
        std::function<std::chrono::milliseconds()> stall;
        // Runs a send that waits for room, apart from whoever offered it.
        std::function<void(const std::shared_ptr<NodeLink>&, boost::asio::awaitable<void>)> spawn;
    };
    static constexpr std::string_view kSendOverload =
        "critical send dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect";
    static constexpr std::string_view kBroadcastOverload =
        "critical broadcast message dropped: peer outbound channel full - disconnecting to force resnapshot on "
        "reconnect";

    explicit LinkSender(Hooks hooks);

    // The frame a message travels in: a session's output as binary, anything else as text.
    static PeerFrame frame_of(const wire::PeerMessage& message);

    // Queues a frame of `kind`; false when it is not on its way (the link closed, or the peer was
    // cut for a full queue, `overload_line` said).
    bool offer(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, PeerFrame frame,
               std::string_view overload_line);
    // What offer makes of its push's outcome (a snapshot's release gives the outcomes itself).
    bool offered(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, PeerFrame frame, Enqueued result,
                 std::string_view overload_line);
    // The same, a request or an answer waiting up to 8 s for room in the caller's stead. Throws
    // "peer <id> overloaded; disconnected" or "peer <id> send failed: <why>".
    boost::asio::awaitable<void> send_critical(std::shared_ptr<NodeLink> link, wire::PeerMessage message,
                                               std::shared_ptr<FrameReceipt> receipt);
    // To each of `links`: a closed one is skipped with a warning, and one that makes a snapshot
    // takes it after that.
    void broadcast(const Links& links, const wire::PeerMessage& message);
    // To each of `links`; one whose queue is full misses it and keeps its link.
    void broadcast_lossy(const Links& links, const PeerFrame& frame);
    // This node's metrics, lossy, to each link but one that beats and had them within `period`.
    void announce_metrics(const Links& links, const PeerFrame& frame, std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration period);

    // A forwarded request to `peer` was answered, or ran out of time.
    void forward_answered(const Uuid& peer);
    void forward_timed_out(const Uuid& peer);
    // The peer departed: its runs of time-outs start again.
    void forget(const Uuid& peer);

private:
    // What a send's outcome means for the peer by the message's class. True when the message is
    // on its way.
    bool settle(const std::shared_ptr<NodeLink>& link, wire::PeerMessageKind kind, Enqueued result,
                std::string_view overload_line);
    boost::asio::awaitable<void> send_awaiting(std::shared_ptr<NodeLink> link, wire::PeerMessageKind kind,
                                               PeerFrame frame);
    // A lossy message found no room.
    static void shed(NodeLink& link);
    // What a run of time-outs logs: one more counted, a hold, a cut.
    struct TimeoutLines {
        std::string_view counted, held, cut;
    };
    void note_timeout(TimeoutStreaks& streaks, const Uuid& peer, const TimeoutLines& lines);
    void note_awaitable_timeout(const Uuid& peer);

    Hooks hooks_;
    TimeoutStreaks forward_streaks_{2};
    TimeoutStreaks awaitable_streaks_{6};
};

}  // namespace velk::cluster
