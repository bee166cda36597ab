#pragma once
// This daemon's membership in the cluster: the peer links (listener, dialled peers with
// reconnect and back-off, the hello with the cluster token), the replicated state with its
// gossip and snapshots, requests forwarded to other nodes and session output relayed to them.
// What the rest of the daemon must do about a peer's change goes to the NodeHost.
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/cluster/node/ack_waits.hpp"
#include "daemon/cluster/node/member_trust.hpp"
#include "daemon/cluster/node/node_setup.hpp"
#include "daemon/cluster/node/peer_view.hpp"
#include "daemon/cluster/parts/link_gate.hpp"
#include "daemon/cluster/parts/node_host.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/cluster/state/snapshot_order.hpp"
#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/memory_budget.hpp"
#include "daemon/core/task_scope.hpp"
#include "replication/cluster_state.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::db {
class Database;
}

namespace velk::cluster {

class PeerSocket;
class PeerDoor;
class PeerListener;
class PeerTls;
class FrameReceipt;
class HostLane;
struct LinkQueue;
struct PeerFrame;
class StreamStop;
class DialWake;
class Dialler;
class ForwardWindow;
class RelayedOutput;
class WaitingRequests;
struct Waiter;
class RemoteSubscription;
class RemoteOutput;
class PeerPort;
class ForwardedAsks;
class ForwardedServing;
struct StartSignal;
struct NodeLink;
class LinkTable;
class WedgeDetector;
class HelloExchange;
class LinkSender;
class LinkLifecycle;
class LinkWatches;
class PeerDials;
class LinkAdmission;
class PeerSends;
struct NodeMessageReach;
class PeerBudgets;
class AnswerSizes;
class ClusterTokens;

class ClusterNode : public std::enable_shared_from_this<ClusterNode> {
public:
    ClusterNode(boost::asio::any_io_executor executor, NodeSettings settings, std::shared_ptr<NodeHost> host);
    ~ClusterNode();

    // Binds the peer port (throws when it cannot, unless it is taken and the node may wait for
    // it) and starts one reconnect loop per configured peer.
    void start();
    // Closes the links, ends the node's watches and dials and cancels what it serves for peers
    // (a link's lane finishes the work in hand); the links' readers run on to the ends of their
    // connections, which the close brings.
    void stop();
    // Waits, at most `limit`, until what the stop ended has ended: every link's reader, writer,
    // lane and sends waiting for room, and the node's own tasks. Whether everything ended.
    boost::asio::awaitable<bool> join(std::chrono::steady_clock::duration limit);
    // The tasks its links run now; and every task of the node, its links' included.
    std::size_t link_tasks() const;
    std::size_t running_tasks() const;

    const Uuid& node_id() const { return settings_.node_id; }
    boost::asio::any_io_executor executor() const { return executor_; }
    bool stopped() const { return stopped_; }
    std::uint16_t listening_port() const;
    replication::ClusterState& state() { return *state_; }
    std::vector<Uuid> connected_peers() const;
    // The connected peers whose links carry traffic: heard from within a couple of heartbeats.
    std::vector<Uuid> answering_peers() const;
    std::vector<PeerView> peer_views() const;
    // The peers whose link closed and has not come back, as they last announced themselves.
    std::vector<PeerView> departed_peer_views() const;
    // The connected member (this node included) with the lowest node id.
    Uuid leader_id() const;
    bool is_connected(const Uuid& node) const;
    // Every peer that has been linked to this node since it started, connected or not.
    std::vector<Uuid> known_members() const;
    // Whether `peer` is one of the cluster's members as this node knows them: linked since it
    // started, configured with its id, or adopted; never a removed one.
    bool is_known_member(const Uuid& peer) const;
    // Whether this node has peers at all: configured ones, or any connected now. A daemon with
    // neither serves every request itself.
    bool has_members() const;
    // The cluster as this node sees it: itself and every connected peer with its metadata.
    wire::ClusterInfo cluster_view() const;

    // Applies a change made here and sends it to every connected peer; or the two apart, the
    // change stamped as applied in between.
    boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation mutation);
    void apply_local_mutation(wire::StateMutation& mutation);
    void gossip_mutation(const wire::StateMutation& mutation);
    // Applies a change that `from` forwarded, by the rules of its own replication message (its
    // stamps kept, a removal without a time given one), and sends it once, as that message, to
    // every other connected peer when it changed the state here; nobody relays that message
    // again. True when the state changed.
    bool apply_forwarded(const Uuid& from, wire::StateMutation& change);
    // What a forwarded request does when the link it went out on ends unanswered (one that went
    // silent fails it at once, whatever was asked): `wait` a while for the answer on the peer's
    // next link, the far end perhaps still serving it; `fail` at once (a read the asker does
    // without); `ask_again` on the peer's next link (a read, which changes nothing if asked twice).
    enum class OnLinkEnd { wait, fail, ask_again };
    // Sends a ClientMessage (JSON) to `target` and waits for the JSON array of its replies.
    boost::asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                        std::chrono::milliseconds timeout,
                                                        OnLinkEnd on_end = OnLinkEnd::wait);
    // Relays the output of `session_id` on `owner` into `sink`; returns the follower id that
    // `unsubscribe_output` ends. Followers of one session share one subscription on the owner
    // (a follower resuming from elsewhere than where it stands gets one of its own), which ends
    // with its last follower.
    Uuid subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq, OutputSink sink);
    // True once the owner has begun the follower's stream, false when it did not within a few
    // seconds (or the follower is gone): a live-only follower is answered only then.
    boost::asio::awaitable<bool> remote_output_started(Uuid follower_id);
    void unsubscribe_output(Uuid follower_id);
    // Peers addressed "tunnel:<endpoint id>" are dialled through this (it gets the id and the
    // relay to ask, when one is known); until one is set, such a dial fails with "tunnel dialer
    // not available yet".
    using TunnelDial = std::function<boost::asio::awaitable<std::shared_ptr<PeerSocket>>(
        std::string endpoint_id, std::optional<std::string> relay_url)>;
    void set_tunnel_dialer(TunnelDial dial);
    // A peer link that came in through the relay tunnel: the same hello as on the peer port.
    boost::asio::awaitable<void> serve_tunnel_link(std::shared_ptr<PeerSocket> socket);

    // Sends a message to every connected peer but `except` (a full queue disconnects that peer).
    void broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except = std::nullopt);
    // Queues a message to one peer; false when it is not connected or was cut for a full queue.
    // A request or an answer that finds the queue full waits for room on its own.
    bool send_to(const Uuid& peer, const wire::PeerMessage& message);
    // The same, awaited: a request or an answer waits up to 8 s for room. Throws "peer not
    // connected: <id>", "peer <id> overloaded; disconnected" or "peer <id> send failed: <why>".
    // `receipt`, when given, rides with the frame and tells whether it was written.
    boost::asio::awaitable<void> send_critical(Uuid peer, wire::PeerMessage message,
                                               std::shared_ptr<FrameReceipt> receipt = nullptr);
    // Sends to every connected peer; a peer whose queue is full misses it and keeps its link.
    void broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except = std::nullopt);
    // This node's metrics, as broadcast_lossy sends them, to a peer that beats only once a
    // metrics_period_to_beating (peer_beat.hpp).
    void announce_metrics(const wire::PeerMessage& message);
    // Queues one output chunk to a peer, waiting for room; false once the link is gone.
    boost::asio::awaitable<bool> send_output(Uuid peer, wire::peer_message::SessionOutput output);

    // Administration of the running node (cluster/admin). A new token retires the one it
    // replaces (cluster_tokens.hpp).
    void set_cluster_token(std::string token);
    std::string cluster_token() const;
    bool token_retired(const std::string& token) const;
    // Dials `addr` with a reconnect loop unless one runs for it already. The first dial waits
    // the back-off, as every later one does.
    void add_peer_address(const std::string& addr);
    // The same for a member another node told of (`peer`, when its id is known): nothing stands
    // between it and this node yet, so the first dial goes at once, unless that member is linked;
    // a loop that already runs for it and waits out a back-off dials now.
    void dial_told_member(const std::string& addr, const std::optional<Uuid>& peer);
    // What an adoption learnt of the adopted member's peer port at `addr`: whether it speaks TLS,
    // and the fingerprint of the certificate it must present from now on (`pinned`; empty when
    // the system's trust store vouched for it).
    void remember_adopted_tls(const std::string& addr, bool tls, const std::string& pinned);
    // Which certificate this node trusts for each member (member_trust.hpp).
    MemberTrust& trust() { return *trust_; }
    // Who was adopted into the cluster and removed from it (member_changes.hpp); `keep_member_changes`
    // once a change of it is to be kept.
    MemberChanges& member_changes() { return *changes_; }
    void keep_member_changes();
    // What this node says of the members with its settings (build_cluster_settings).
    MembersWord members_word() const;
    // Cuts the links whose certificate the record no longer trusts for their member (its removal,
    // or the removal of the member that confirmed it).
    void cut_untrusted_links();
    // Ends the reconnect loop of `addr`; a link it holds stays until disconnected.
    void forget_peer_address(const std::string& addr);
    bool is_peer_address_connected(const std::string& addr) const;
    // The dialled addresses that reached `peer`.
    std::vector<std::string> dialled_addresses_of(const Uuid& peer) const;
    // Why the last dial of `addr` failed, when it did.
    std::optional<std::string> last_dial_failure(const std::string& addr) const;
    void disconnect_peer(const Uuid& peer);
    // Nodes removed from the cluster: their hello is refused from then on. An adoption of one
    // takes it back (`readmit`); joining another cluster forgets them all (`clear_removed`).
    void mark_removed(const Uuid& peer);
    bool was_removed(const Uuid& peer) const;
    void readmit(const Uuid& peer);
    void clear_removed();
    // A member removed from the cluster: refused as above, and what it owned (its sessions and
    // projects) leaves this node's state, its tables and its clients' lists, for good; with
    // `gossip`, each removal goes to every peer as well.
    boost::asio::awaitable<void> remove_member(Uuid peer, bool gossip);
    // Sends this node's whole replicated state to every connected peer.
    void broadcast_snapshot();
    // The last word before this node goes away: a snapshot of the replicated state to every
    // connected peer, awaited until each has been written or dropped. Yields the number of
    // peers offered one (0 with none connected), or nothing when `deadline` passed first.
    boost::asio::awaitable<std::optional<std::size_t>> drain(
        std::optional<std::chrono::steady_clock::time_point> deadline);
    // Changes what this node holds of a peer's announced metadata.
    void update_peer_metadata(const Uuid& peer, const std::function<void(wire::NodeMetadata&)>& change);
    // The acknowledgements this node's relays wait for (ack_waits.hpp).
    AckWaits& ack_waits() { return acks_; }

private:
    using Link = NodeLink;

    // Builds the parts that serve and ask forwarded requests, follow output and keep the peer port,
    // and what the node's own servers reach of them.
    void make_parts();
    void make_request_parts();
    void make_link_parts();

    // Links.
    // What a link retired from the table still brings that is served (link_lifecycle.hpp).
    void serve_request_of_retired(const std::shared_ptr<Link>& link, const PeerFrame& frame);
    std::chrono::milliseconds host_stall() const;

    // Runs host work on the host's executor and waits for it there.
    template <typename T>
    boost::asio::awaitable<T> on_host(boost::asio::awaitable<T> work);

    // What a part holds to keep the node alive while work it started runs.
    std::function<std::shared_ptr<const void>()> keep_alive();

    // Messages.
    boost::asio::awaitable<void> handle_peer_message(std::shared_ptr<Link> link, wire::PeerMessage message,
                                                     std::shared_ptr<MemoryHold> room);

    boost::asio::any_io_executor executor_;
    NodeSettings settings_;
    // Who serves each peer message kind: the daemon's table, or the node's own servers alone.
    std::shared_ptr<const PeerServers> peer_servers_;
    std::shared_ptr<NodeHost> host_;
    std::shared_ptr<replication::ClusterState> state_;
    std::atomic<bool> stopped_{false};

    // The token a hello must carry, changed by the administration while links come and go, and
    // those it replaced.
    std::unique_ptr<ClusterTokens> tokens_;
    std::unique_ptr<MemberChanges> changes_;
    SnapshotOrder snapshot_order_;
    AckWaits acks_;
    // The node's parts keep their own state under their own locks: the link table, the dialler,
    // the waiting requests, the output relay, the wedge detector and the link sender's runs of
    // time-outs (the hello keeps none). Lock order: no part's lock is held while another part is
    // called, but for the link table's, which is held while the relay's or the waiting requests'
    // is taken (link_table.hpp). The other
    // locks are leaves: nothing is called under them but a subscription's own lock under the
    // relay's and a waiter's channel, and no part calls back into the node under its lock.
    // Session output followed from peers and served to them.
    std::unique_ptr<RelayedOutput> relay_;
    // Whom this node dials, and what it learnt of the addresses it dials.
    std::unique_ptr<Dialler> dials_;
    // The requests this node forwarded that wait on their answers.
    std::unique_ptr<WaitingRequests> waiting_;
    // Who is linked, on which connections; it ends what the relay and the waiting requests hold
    // over a link that leaves it.
    std::unique_ptr<LinkTable> table_;
    // When each peer's last message arrived, and which peers are silent past the wedge threshold.
    std::unique_ptr<WedgeDetector> wedge_;
    // The members' certificates this node vouches for and takes (the hello asks it).
    std::unique_ptr<MemberTrust> trust_;
    // The hello on each new connection, both ways.
    std::unique_ptr<HelloExchange> hello_;
    // What a send does on a full or slow link, and when a peer is cut for it.
    std::unique_ptr<LinkSender> sender_;
    // Every send on the links, the snapshots included.
    std::unique_ptr<PeerSends> sends_;
    // What the node runs apart from its callers, till its stop: its watches and reconnect loops,
    // what it serves for peers (which outlives the link it came on), the grace of a departed link's
    // waits and, below them, each link's own tasks.
    TaskScope tasks_;
    TaskScope links_{tasks_};
    // The requests this node forwards, each until its answer, its time-out or its link's end.
    std::unique_ptr<ForwardedAsks> asks_;
    // Peers' requests served here, and what each link of a peer takes of its budget (below the
    // peers' and the daemon's).
    std::unique_ptr<ForwardedServing> serving_;
    // The reconnect loops over the dialler, and what each dial goes over.
    std::unique_ptr<PeerDials> dialling_;
    // Each link from its hello to its end, and what its end means for its peer.
    std::unique_ptr<LinkLifecycle> lifecycle_;
    // Session output followed from peers and served to them, over the relay.
    std::unique_ptr<RemoteOutput> output_;
    // A new connection's hello, both ways, and the link it then becomes.
    std::unique_ptr<LinkAdmission> admission_;
    // The peer port's listener, or the wait for a port another program holds.
    std::unique_ptr<PeerPort> port_;
    // The link judge and the inbound-silence watch.
    std::unique_ptr<LinkWatches> watches_;
    // What the node's own servers of peer messages reach of it.
    std::unique_ptr<const NodeMessageReach> messages_;
};

// The servers of the peer message kinds the node serves itself (server=node in the schema,
// node_messages.cpp); the domains register theirs.
void register_node_servers(PeerServers& servers);

}  // namespace velk::cluster
