// Who is linked: the node's start and stop, and the links table as the rest of the daemon sees it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "daemon/cluster/dial_wake.hpp"
#include "daemon/cluster/dialler.hpp"
#include "daemon/cluster/forward_window.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/peer_door.hpp"
#include "daemon/cluster/reconnect_backoff.hpp"
#include "daemon/cluster/relayed_output.hpp"
#include "daemon/cluster/send_class.hpp"
#include "daemon/core/log.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

// Members initialise in the order the class declares them, so settings_ must be declared ahead of
// those built from its node_id. The token is moved out of settings_ into cluster_token_, which
// leaves settings_.cluster_token empty from then on: read it through cluster_token_. Nothing
// listens or dials until start(), which needs weak_from_this() and so cannot run from here.
ClusterNode::ClusterNode(asio::any_io_executor executor, NodeSettings settings, std::shared_ptr<NodeHost> host)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      state_(std::make_shared<replication::ClusterState>(settings_.node_id)),
      cluster_token_(std::make_shared<const std::string>(std::exchange(settings_.cluster_token, {}))),
      forward_window_(
          std::make_unique<ForwardWindow>(executor_, test_hooks::forwards_in_flight().value_or(kForwardsInFlight))),
      relay_(std::make_unique<RelayedOutput>(settings_.node_id)),
      dials_(std::make_unique<Dialler>()),
      waiting_(std::make_unique<WaitingRequests>()) {}

// Defined here rather than inline because the unique_ptr members need their complete types at the
// point of deletion.
ClusterNode::~ClusterNode() = default;

// The node must already be owned by a shared_ptr, or weak_from_this() yields an empty pointer and
// every accepted socket is dropped. The order matters: TLS settings come first, as the listener
// and the log line use them, then the listener, then its port, which the hellos sent by the dial
// loops announce.
void ClusterNode::start() {
    if (!settings_.tls) settings_.tls = make_peer_tls(std::nullopt, std::nullopt);
    // Weak, so that the listener's handler does not keep the node alive. Each accepted connection
    // takes a strong reference for as long as its serve_inbound runs.
    std::weak_ptr<ClusterNode> weak = weak_from_this();
    const std::string peer_bind = settings_.bind_host + ":" + std::to_string(settings_.peer_port);
    listener_ = with_context("binding peer server to " + peer_bind, [&] {
        return start_peer_listener(executor_, settings_.bind_host, settings_.peer_port,
                                   [weak](std::shared_ptr<PeerSocket> socket) -> asio::awaitable<void> {
                                       if (auto self = weak.lock()) co_await self->serve_inbound(std::move(socket));
                                   },
                                   settings_.tls, settings_.door);
    });
    // Read back from the listener rather than taken from the settings: with a configured port of 0
    // the system picks one, and peers must be told the real number.
    listening_port_ = peer_listener_port(*listener_);
    log::info(kTransportTarget, "peer server listening",
              {{"addr", settings_.bind_host + ":" + std::to_string(listening_port_)}});
    log::info(kTransportTarget, "cluster peer server started",
              {{"peer_bind", peer_bind}, {"tls", serves_tls(*settings_.tls)}});
    // Configured peers are dialled at once; a tunnel address only after the back-off.
    for (const auto& peer : settings_.peers) start_reconnect_loop(peer.addr, peer.node_id, is_tunnel_address(peer.addr));
    asio::co_spawn(executor_, watch_inbound_silence(), asio::detached);
    asio::co_spawn(executor_, watch_link_silence(), asio::detached);
}

void ClusterNode::stop() {
    // Only the first call does the work. The flag is set before the table is emptied because
    // run_link and follow check it under mutex_: a link registered earlier is swapped out below,
    // and none can enter afterwards.
    if (stopped_.exchange(true)) return;
    if (listener_) stop_peer_listener(listener_);
    std::map<Uuid, std::shared_ptr<Link>> links;
    std::vector<std::shared_ptr<Link>> standby;
    {
        std::lock_guard lock(mutex_);
        links.swap(links_);
        // Moving leaves null pointers in standby_, so it is cleared before the lock is released.
        for (auto& [_, link] : standby_) standby.push_back(std::move(link));
        standby_.clear();
        departed_.clear();
    }
    const auto waiters = waiting_->take_all();
    relay_->stop();
    // Closed from the local copies, without mutex_, which the links' own ending (link_closed)
    // takes.
    for (auto& [_, link] : links) link->close();
    for (auto& link : standby) link->close();
    // No link is left to bring an answer, so whoever waits for one is failed now.
    for (auto& [_, w] : waiters) w->fail(asio::error::connection_aborted);
    // Each loop ends at once instead of after its wait.
    for (auto& [_, wake] : dials_->loops()) wake->wake();
}

std::vector<Uuid> ClusterNode::connected_peers() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, _] : links_) out.push_back(id);
    return out;
}

// Only peers with a registered link are considered. One whose registered link is silent is still
// listed if any of its spares answers.
std::vector<Uuid> ClusterNode::answering_peers() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    // Until a member follows the connection its peer talks on, it may talk on what is our other
    // connection, which counts as much.
    for (const auto& [id, link] : links_) {
        auto [first, last] = standby_.equal_range(id);
        if (link->answering() || std::any_of(first, last, [](const auto& e) { return e.second->answering(); }))
            out.push_back(id);
    }
    return out;
}

std::vector<PeerView> ClusterNode::peer_views() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerView> out;
    for (const auto& [id, link] : links_) {
        out.push_back({id, link->addr, link->dial_addr, link->metadata, link->metrics, last_inbound(id)});
    }
    return out;
}

// A peer can be in both tables: run_link removes a displaced link under the lock, but
// retire_displaced files it as departed later, and the peer may have linked again in between. The
// live link wins, here and in known_members.
std::vector<PeerView> ClusterNode::departed_peer_views() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerView> out;
    for (const auto& [id, link] : departed_)
        if (!links_.contains(id))
            out.push_back({id, link->addr, link->dial_addr, link->metadata, link->metrics, std::nullopt});
    return out;
}

// Linked members come first, then departed ones, without duplicates: links to A and C with B and C
// departed give A, C, B.
std::vector<Uuid> ClusterNode::known_members() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, _] : links_) out.push_back(id);
    for (const auto& [id, _] : departed_)
        if (!links_.contains(id)) out.push_back(id);
    return out;
}

// The lowest node id among this node and its linked peers, with no vote: node 5 linked to 3 and 8
// answers 3, and with no links answers itself. Departed members don't count, so nodes with
// different links may name different leaders.
Uuid ClusterNode::leader_id() const {
    Uuid leader = settings_.node_id;
    std::lock_guard lock(mutex_);
    for (const auto& [id, _] : links_) leader = std::min(leader, id);
    return leader;
}

// Built from the copies peer_views() returns, so mutex_ is not held while the host is asked for
// its metadata. This node is described by the top-level fields and is not among the peers;
// departed members do not appear.
wire::ClusterInfo ClusterNode::cluster_view() const {
    wire::ClusterInfo info;
    for (auto& peer : peer_views()) {
        wire::NodeInfo node;
        node.id = peer.node_id;
        node.role = wire::NodeRole::Leader;
        node.peer_address = peer.addr;
        if (peer.metadata.advertise_address) {
            node.address = *peer.metadata.advertise_address;
        } else {
            log::warn(kNodeTarget, "peer has no advertise_address; falling back to peer address (port may be wrong)",
                      {{"peer", peer.node_id.to_string()}, {"peer_address", peer.addr}});
            node.address = peer.addr;
        }
        node.connected = true;
        auto& m = peer.metadata;
        node.display_name = m.display_name;
        node.version = m.version;
        node.platform = m.platform;
        node.addresses = m.addresses;
        node.default_pty_shell = m.default_pty_shell;
        node.default_session_user = m.default_session_user;
        node.daemon_hash = m.daemon_hash;
        node.commands = m.commands;
        node.build_date = m.build_date;
        node.client_artifact_count = m.client_artifact_count;
        node.daemon_platforms = m.daemon_platforms;
        node.cli_version = m.cli_version;
        node.tls_enabled = m.tls_enabled;
        node.tunnel_endpoint_id = m.tunnel_endpoint_id;
        node.tunnel_relay_url = m.tunnel_relay_url;
        node.metrics = peer.metrics;
        node.last_heartbeat = peer.last_heartbeat;
        info.peers.push_back(std::move(node));
    }
    auto own = host_->metadata();
    info.node_id = settings_.node_id;
    info.display_name = own.display_name;
    info.version = own.version;
    info.addresses = own.addresses;
    info.default_pty_shell = own.default_pty_shell;
    info.default_session_user = own.default_session_user;
    info.commands = own.commands;
    info.client_artifact_count = own.client_artifact_count;
    info.daemon_platforms = own.daemon_platforms;
    return info;
}

// True as soon as a dial loop exists, even if no peer has been reached yet.
bool ClusterNode::has_members() const {
    if (dials_->any_loop()) return true;
    std::lock_guard lock(mutex_);
    return !links_.empty();
}

bool ClusterNode::is_connected(const Uuid& node) const {
    std::lock_guard lock(mutex_);
    return links_.contains(node);
}

// Zero when no stall counter was configured. note_timeout passes it to the streaks, which may then
// hold a peer instead of cutting it.
std::chrono::milliseconds ClusterNode::host_stall() const {
    return std::chrono::milliseconds(settings_.host_stall_ms ? settings_.host_stall_ms->load() : 0);
}

// Null when the peer has no registered link; spares are not considered. The pointer keeps the link
// alive but not registered, so a caller that depends on that must compare again, as catch_up does.
std::shared_ptr<ClusterNode::Link> ClusterNode::link_of(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
}

// An empty `except` equals no id, so every link is returned. The copy lets callers send without
// mutex_, which disconnect_for_overload takes itself when a queue is full.
std::vector<std::shared_ptr<ClusterNode::Link>> ClusterNode::links_except(const std::optional<Uuid>& except) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<Link>> links;
    links.reserve(links_.size());
    for (const auto& [peer, link] : links_)
        if (peer != except) links.push_back(link);
    return links;
}

void ClusterNode::set_tunnel_dialer(TunnelDial dial) { dials_->set_tunnel_dialer(std::move(dial)); }

}  // namespace velk::cluster
