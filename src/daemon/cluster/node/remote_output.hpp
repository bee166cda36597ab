#pragma once
// Session output followed across the cluster, over the relay's count of it (RelayedOutput) and
// the link table:
// - a follower of a session another node runs shares the one subscription of that session on its
//   owner; the first follower asks for it, the last one's leave ends it everywhere;
// - a follower learns that the owner began its stream from the answer to a request sent right
//   behind the subscription (the owner serves a link's messages in order), or that it did not
//   within a few seconds;
// - the subscriptions an owner's earlier link carried are asked again on its next one, from the
//   last frame their followers got;
// - a stream this node serves a subscriber ends with its stop, its subscriber's leave or its
//   peer's departure, and a subscription of this node's own (as the leader, the owner unknown)
//   is served here without a link.
// It keeps no state of its own and calls its owner with no lock held.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/parts/node_host.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class TaskScope;
}

namespace velk::replication {
class ClusterState;
}

namespace velk::cluster {

class LinkTable;
class RelayedOutput;
class RemoteSubscription;
class StreamStop;
struct StartSignal;

class RemoteOutput {
public:
    // The owner's parts it goes through; they outlive it.
    struct Parts {
        RelayedOutput& relay;
        LinkTable& table;
        // Who runs a session, by the replicated state.
        const replication::ClusterState& state;
        // Where the waits for a stream's start and the streams served run, till the owner's stop.
        TaskScope& tasks;
        // Set once the owner stops.
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
    };
    struct Hooks {
        // The owner, kept alive while a stream is served or its start awaited.
        std::function<std::shared_ptr<const void>()> owner;
        // Queues a message to a peer; false when it is not linked.
        std::function<bool(const Uuid& peer, const wire::PeerMessage&)> send;
        std::function<void(const wire::PeerMessage&)> broadcast;
        // Sends a message and waits for room; throws when it cannot go.
        std::function<boost::asio::awaitable<void>(Uuid peer, wire::PeerMessage)> send_critical;
        // Queues one chunk to a peer, waiting for room; false once the link is gone.
        std::function<boost::asio::awaitable<bool>(Uuid peer, wire::peer_message::SessionOutput)> send_output;
        // Asks `target` a client request (JSON) and waits for its replies, failed at once when its
        // link ends.
        std::function<boost::asio::awaitable<std::string>(Uuid target, std::string payload,
                                                          std::chrono::milliseconds timeout)>
            ask;
        // Streams a session of this node into `sink` (NodeHost::stream_session_output).
        std::function<boost::asio::awaitable<void>(Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                   OutputRelay sink)>
            stream;
    };

    RemoteOutput(Uuid own_id, Parts parts, Hooks hooks);

    // Relays the output of `session_id` on `owner` into `sink`; yields the follower's id. Throws
    // "peer not connected: <id>" when the owner is not linked.
    Uuid follow(const Uuid& owner, const Uuid& session_id, std::optional<std::uint64_t> from_seq, OutputSink sink);
    // True once the owner began the follower's stream, false when it did not within a few seconds
    // (or the follower is gone).
    boost::asio::awaitable<bool> started(Uuid follower);
    void leave(const Uuid& follower);
    // A chunk of `from`'s stream for its followers; false when its subscription or last follower
    // is gone.
    bool deliver(const Uuid& from, wire::peer_message::SessionOutput& output);
    // The owner no longer holds where the stream was to resume: the followers hear it as a status
    // line in the session's output.
    void resync(const Uuid& from, const wire::peer_message::SessionResyncRequired& notice);
    // `owner`'s link is registered: what its earlier links carried is asked on it again.
    void resume(const Uuid& owner);
    // Serves `from`'s subscription to a session of this node until it ends; `begun` hears once
    // that the stream has begun, or that it will not.
    boost::asio::awaitable<void> serve(Uuid from, wire::peer_message::SubscribeOutput request,
                                       std::shared_ptr<StartSignal> begun);
    // The same apart from its caller, till the owner's stop; the signal fires once its stream
    // began (at once when the owner stopped).
    std::shared_ptr<StartSignal> spawn_served(const Uuid& from, wire::peer_message::SubscribeOutput request);

private:
    boost::asio::awaitable<void> await_start(Uuid owner, Uuid subscriber, Uuid session_id);
    // The followers' sinks take the frame; false when no follower is left.
    bool deliver_to_followers(const std::shared_ptr<RemoteSubscription>& sub, std::uint64_t seq,
                              std::shared_ptr<const std::string> data);
    // What a served stream sends; nothing once the owner is gone or the stream stopped.
    static boost::asio::awaitable<bool> relay_chunk(std::weak_ptr<const void> owner, RemoteOutput* part, Uuid peer,
                                                    Uuid subscriber, std::shared_ptr<StreamStop> stop,
                                                    std::uint64_t seq, std::string data);
    static boost::asio::awaitable<bool> relay_resync(std::weak_ptr<const void> owner, RemoteOutput* part, Uuid peer,
                                                     Uuid subscriber, std::shared_ptr<StreamStop> stop, Uuid session,
                                                     std::uint64_t last_seq);

    const Uuid own_id_;
    Parts parts_;
    Hooks hooks_;
};

}  // namespace velk::cluster
