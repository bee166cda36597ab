#pragma once
// What the cluster node needs of the daemon (NodeHost), and what it hands it: a merged snapshot's
// report and the relay of a session's output to a peer's subscriber.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::cluster {

class StreamStop;

// Sink of one relayed output frame on the subscribing node, whose bytes its followers share;
// false ends this follower's relay.
using OutputSink = std::function<bool(std::uint64_t seq, std::shared_ptr<const std::string> data)>;
// Where the serving node sends what a peer's subscriber gets of a session; each call waits for
// room on the link and yields false once the subscriber is gone.
struct OutputRelay {
    std::function<boost::asio::awaitable<bool>(std::uint64_t seq, std::string data)> chunk;
    // The subscriber's resume point is no longer buffered here; `last_seq` is the session's newest.
    std::function<boost::asio::awaitable<bool>(std::uint64_t last_seq)> resync;
    // Fired when the subscriber is gone; the stream then ends without waiting for more output.
    std::shared_ptr<StreamStop> stop;
    // Called once, before any chunk, when everything the session prints from then on reaches
    // the stream.
    std::function<void()> begun;
};

// What a merged peer snapshot means beyond the state it left.
struct SnapshotReport {
    Uuid from;
    // The sender's own change count; 0 with no projects and no teams is a node that has never
    // changed anything (a fresh start), whose snapshot says nothing about what is stale here.
    std::uint64_t sender_version = 0;
    bool sender_has_projects_or_teams = false;
    // Sessions the snapshot listed as this node's whose process is gone here.
    std::vector<Uuid> ghosts;
};

// What the node needs of the daemon.
class NodeHost {
public:
    virtual ~NodeHost() = default;
    // A peer's change was applied to the replicated state: bring the local records in line.
    virtual boost::asio::awaitable<void> replicated_change(wire::StateMutation change) = 0;
    // A change `from` forwarded, not applied yet: the host decides whether it is, applies it
    // through ClusterNode::apply_forwarded and brings the local records in line.
    virtual boost::asio::awaitable<void> forwarded_mutation(Uuid from, wire::StateMutation change) = 0;
    // A peer's snapshot was merged into the replicated state.
    virtual boost::asio::awaitable<void> snapshot_applied(SnapshotReport report) = 0;
    // Serves a ClientMessage (JSON) `from` forwarded and yields the JSON array of its replies.
    virtual boost::asio::awaitable<std::string> serve_forwarded_request(Uuid from, std::string payload) = 0;
    // The bytes the JSON array of the replies to `payload` (a small ClientMessage) will take,
    // where that is known cheaply beforehand (the size of the file it reads), or the least they
    // take (`at_least`); nothing otherwise.
    struct AnswerBytes {
        std::size_t bytes = 0;
        bool at_least = false;
    };
    virtual boost::asio::awaitable<std::optional<AnswerBytes>> answer_bytes(std::string payload) {
        co_return std::nullopt;
    }
    // Streams a session of this node from after `from_seq` into `sink` until it yields false
    // or the session ends. Throws when the session is unknown.
    virtual boost::asio::awaitable<void> stream_session_output(Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                               OutputRelay sink) = 0;
    virtual boost::asio::awaitable<void> peer_pty_input(Uuid session_id, std::string data,
                                                        std::string connection_id) = 0;
    // This node's metadata as known now.
    virtual wire::NodeMetadata metadata() = 0;
    // The same for the hello and its acknowledgement, once all of it is known.
    virtual boost::asio::awaitable<wire::NodeMetadata> hello_metadata() { co_return metadata(); }
    virtual void membership_changed() {}
    // A link to `peer` was registered and this node's snapshot queued to it: what its hello told
    // of it, and where the other members may dial it (as PeerView's dial_addr).
    virtual void peer_connected(const Uuid& peer, const wire::NodeMetadata& metadata,
                                const std::optional<std::string>& dial_addr) {}
    // What a connected peer announced of itself changed.
    virtual void peer_metadata_changed() {}
    // Holds the daemon whose parts the domains' peer servers reach while one runs; none once the
    // run is over (their messages are then dropped).
    virtual std::shared_ptr<const void> daemon_held() const { return nullptr; }
    // The sessions a peer says it runs, and those this node held as that peer's when it read
    // the list: the changes read after the list on the link are applied before the list's turn
    // comes, and a session made after the list was taken is not missing from it.
    virtual boost::asio::awaitable<void> sessions_announced(Uuid from, std::vector<Uuid> listed,
                                                            std::vector<Uuid> held) {
        co_return;
    }
    // Every peer this node dials keeps refusing its cluster token: it leaves the cluster, to
    // be adopted again.
    virtual void all_peers_rejected_token() {}
};

}  // namespace velk::cluster
