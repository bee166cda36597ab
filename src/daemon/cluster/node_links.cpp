// Peer links: the listener, the hello in both directions, the link table, and each link's reader
// and writer (the reconnect loops that dial peers: node_dials.cpp).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <tuple>

#include "daemon/cluster/cluster_settings.hpp"
#include "daemon/cluster/dial_wake.hpp"
#include "daemon/cluster/dialler.hpp"
#include "daemon/cluster/forward_window.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/cluster/peer_door.hpp"
#include "daemon/cluster/relayed_output.hpp"
#include "daemon/cluster/reconnect_backoff.hpp"
#include "daemon/cluster/send_class.hpp"
#include "daemon/cluster/stream_stop.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/rpc/auth.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

bool is_client_auth(const std::string& text) {
    try {
        auto v = json::parse(text);
        if (v.kind() != json::Kind::Object) return false;
        const auto* type = v.find("type");
        return type && type->kind() == json::Kind::String && type->as_string() == "auth";
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> advertised_peer_address(const wire::NodeMetadata& metadata) {
    if (!metadata.advertise_address || !metadata.peer_port) return std::nullopt;
    const std::string host = address_host(*metadata.advertise_address);
    if (host.empty() || is_tunnel_address(host)) return std::nullopt;
    return host + ":" + std::to_string(*metadata.peer_port);
}

InboundAddress inbound_link_address(const std::string& remote_ip, const wire::NodeMetadata& hello,
                                    const std::string& remote_text) {
    // A tunnel stream is known, and dialled, by the peer's endpoint.
    if (remote_ip.empty()) return {remote_text, is_tunnel_address(remote_text) ? std::optional(remote_text) : std::nullopt};
    if (!hello.peer_port) return {remote_text, std::nullopt};
    // The source of a connection is the address its host chose to leave from, not one the peer
    // listens on when it binds its own: the host it advertises is where it is reached.
    if (auto advertised = advertised_peer_address(hello)) return {*advertised, *advertised};
    return {remote_ip + ":" + std::to_string(*hello.peer_port), std::nullopt};
}

ClusterNode::ClusterNode(asio::any_io_executor executor, NodeSettings settings, std::shared_ptr<NodeHost> host)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      host_(std::move(host)),
      state_(std::make_shared<replication::ClusterState>(settings_.node_id)),
      forward_window_(
          std::make_unique<ForwardWindow>(executor_, test_hooks::forwards_in_flight().value_or(kForwardsInFlight))),
      relay_(std::make_unique<RelayedOutput>(settings_.node_id)),
      dials_(std::make_unique<Dialler>()) {}

ClusterNode::~ClusterNode() = default;

void ClusterNode::start() {
    if (!settings_.tls) settings_.tls = make_peer_tls(std::nullopt, std::nullopt);
    std::weak_ptr<ClusterNode> weak = weak_from_this();
    const std::string peer_bind = settings_.bind_host + ":" + std::to_string(settings_.peer_port);
    listener_ = with_context("binding peer server to " + peer_bind, [&] {
        return start_peer_listener(executor_, settings_.bind_host, settings_.peer_port,
                                   [weak](std::shared_ptr<PeerSocket> socket) -> asio::awaitable<void> {
                                       if (auto self = weak.lock()) co_await self->serve_inbound(std::move(socket));
                                   },
                                   settings_.tls, settings_.door);
    });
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
    if (stopped_.exchange(true)) return;
    if (listener_) stop_peer_listener(listener_);
    std::map<Uuid, std::shared_ptr<Link>> links;
    std::vector<std::shared_ptr<Link>> standby;
    std::map<Uuid, std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(mutex_);
        links.swap(links_);
        for (auto& [_, link] : standby_) standby.push_back(std::move(link));
        standby_.clear();
        departed_.clear();
        waiters.swap(waiters_);
    }
    relay_->stop();
    for (auto& [_, link] : links) link->close();
    for (auto& link : standby) link->close();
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

std::vector<PeerView> ClusterNode::departed_peer_views() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerView> out;
    for (const auto& [id, link] : departed_)
        if (!links_.contains(id))
            out.push_back({id, link->addr, link->dial_addr, link->metadata, link->metrics, std::nullopt});
    return out;
}

std::vector<Uuid> ClusterNode::known_members() const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, _] : links_) out.push_back(id);
    for (const auto& [id, _] : departed_)
        if (!links_.contains(id)) out.push_back(id);
    return out;
}

Uuid ClusterNode::leader_id() const {
    Uuid leader = settings_.node_id;
    std::lock_guard lock(mutex_);
    for (const auto& [id, _] : links_) leader = std::min(leader, id);
    return leader;
}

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

bool ClusterNode::has_members() const {
    if (dials_->any_loop()) return true;
    std::lock_guard lock(mutex_);
    return !links_.empty();
}

bool ClusterNode::is_connected(const Uuid& node) const {
    std::lock_guard lock(mutex_);
    return links_.contains(node);
}

wire::PeerMessage ClusterNode::hello_ack(bool success, std::optional<std::string> message, wire::NodeMetadata metadata) {
    pm::PeerHelloAck ack;
    ack.node_id = settings_.node_id;
    ack.success = success;
    ack.message = std::move(message);
    if (success) {
        ack.metadata = std::move(metadata);
        ack.metadata.peer_port = listening_port_;
    }
    return wire::PeerMessage(std::move(ack));
}

// The accepting side of the hello. Every refusal closes the connection.
asio::awaitable<void> ClusterNode::serve_inbound(std::shared_ptr<PeerSocket> socket) {
    const std::string conn = socket->remote_text();
    // A connection that never says hello is closed, so it cannot hold a task for ever.
    auto hello_timer = std::make_shared<asio::steady_timer>(socket->executor(), settings_.hello_timeout);
    hello_timer->async_wait([socket](boost::system::error_code ec) {
        if (!ec) socket->abort();
    });
    auto fail = [&](const std::string& why) {
        log::warn(kTransportTarget, "incoming peer connection failed: " + why, {{"addr", conn}});
    };
    // Gone or silent before its first message: the door keeps a flood of such to a line or two.
    auto fail_before_hello = [&](const std::string& why) {
        const std::string ip = socket->remote_ip();
        if (settings_.door) settings_.door->connection_failed(socket->executor(), ip.empty() ? conn : ip, conn, why);
        else fail(why);
    };
    std::optional<PeerFrame> first;
    try {
        first = co_await socket->read();
    } catch (const std::exception& e) {
        hello_timer->cancel();
        fail_before_hello(e.what());
        co_return;
    }
    hello_timer->cancel();
    if (!first) {
        fail_before_hello("peer closed before hello");
        co_return;
    }
    if (first->binary || first->control) {
        fail("expected text for peer hello");
        socket->close();
        co_return;
    }
    if (is_client_auth(first->data)) {
        std::string text = "this is the peer-to-peer port (listening on :" + std::to_string(listening_port_) +
                           "); use the daemon's client port (typically :9178, configured via `port` in velkd config) "
                           "for client connections";
        std::string reply = R"({"code":"wrong_port","message":")" + text + R"(","type":"error"})";
        PeerFrame frame{false, std::move(reply)};
        try {
            co_await socket->write(std::move(frame));
        } catch (const std::exception&) {
        }
        socket->close();
        fail("client-protocol auth message on peer port from " + conn);
        co_return;
    }
    // Failed hellos count towards blocking the address, as failed logins on the client port do.
    auto refused = [&] {
        if (settings_.door) settings_.door->hello_failed(socket->remote_ip(), conn, socket->remote_account());
    };
    wire::PeerMessage message;
    try {
        message = wire::deserialize_peer_message(first->data);
    } catch (const std::exception& e) {
        refused();
        socket->close();
        fail(e.what());
        co_return;
    }
    const auto* hello = message.get_if<pm::PeerHello>();
    if (!hello) {
        refused();
        socket->close();
        fail("expected PeerHello, got something else");
        co_return;
    }
    std::optional<std::string> refusal;
    std::string failure;
    // An empty (or blank) configured token admits nobody.
    const std::string token = cluster_token();
    if (is_blank(token) || !rpc::constant_time_eq(hello->cluster_token, token)) {
        refused();
        refusal = "invalid cluster token";
        failure = "invalid cluster token from " + conn;
    } else if (hello->node_id == settings_.node_id) {
        log::warn(kTransportTarget, "rejecting self-connection (incoming)", {{"addr", conn}});
        refusal = "self-connection rejected";
        failure = "rejected self-connection from " + conn;
    } else if (was_removed(hello->node_id)) {
        log::warn(kTransportTarget, "rejecting connection from removed node",
                  {{"peer", hello->node_id.to_string()}, {"addr", conn}});
        refusal = "node has been removed from cluster";
        failure = "rejected removed node " + hello->node_id.to_string() + " from " + conn;
    }
    if (refusal) {
        PeerFrame frame{false, wire::serialize_peer_message(hello_ack(false, refusal))};
        try {
            co_await socket->write(std::move(frame));
        } catch (const std::exception&) {
        }
        socket->close();
        fail(failure);
        co_return;
    }
    // Admitted: its messages may now be as large as any peer's, and it no longer counts among
    // the connections that have not said hello.
    socket->set_read_limit(kPeerMessageLimit);
    socket->hello_passed();
    if (settings_.door) settings_.door->hello_passed(socket->remote_ip(), socket->remote_account());
    auto own = co_await host_->hello_metadata();
    PeerFrame accepted{false, wire::serialize_peer_message(hello_ack(true, std::nullopt, std::move(own)))};
    try {
        co_await socket->write(std::move(accepted));
    } catch (const std::exception& e) {
        socket->close();
        fail(e.what());
        co_return;
    }
    auto addr = inbound_link_address(socket->remote_ip(), hello->metadata, conn);
    dial_announced_tunnel(hello->node_id, hello->metadata, addr.label);
    run_link(socket, hello->node_id, std::move(addr.label), std::move(addr.dial), hello->metadata, true);
}

void ClusterNode::dial_announced_tunnel(const Uuid& peer, const wire::NodeMetadata& metadata,
                                        const std::string& link_addr) {
    if (!metadata.tunnel_endpoint_id) return;
    if (metadata.tunnel_relay_url) dials_->relay_hint(*metadata.tunnel_endpoint_id, *metadata.tunnel_relay_url);
    if (auto tunnel = tunnel_address_to_dial(metadata.tunnel_endpoint_id, host_->metadata().tunnel_endpoint_id, link_addr))
        start_reconnect_loop(*tunnel, peer, true);
}

// The dialling side of the hello: the peer's node id once it accepted us.
asio::awaitable<Uuid> ClusterNode::connect_outbound(std::shared_ptr<PeerSocket> socket, const std::string& addr) {
    pm::PeerHello hello;
    hello.node_id = settings_.node_id;
    hello.cluster_token = cluster_token();
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    auto own = co_await host_->hello_metadata();
    hello.metadata = std::move(own);
    hello.metadata.peer_port = listening_port_;
    PeerFrame hello_frame{false, wire::serialize_peer_message(wire::PeerMessage(std::move(hello)))};
    co_await socket->write(std::move(hello_frame));
    auto timer = std::make_shared<asio::steady_timer>(socket->executor(), settings_.hello_timeout);
    timer->async_wait([socket](boost::system::error_code ec) {
        if (!ec) socket->abort();
    });
    std::optional<PeerFrame> frame;
    try {
        frame = co_await socket->read();
    } catch (...) {
        timer->cancel();
        throw;
    }
    timer->cancel();
    if (!frame) throw Error("peer closed before ack");
    if (frame->binary) throw Error("expected text message for peer ack");
    auto message = wire::deserialize_peer_message(frame->data);
    const auto* ack = message.get_if<pm::PeerHelloAck>();
    if (!ack) throw Error("unexpected peer response");
    if (!ack->success) {
        const std::string reason = ack->message.value_or("");
        if (reason.find("self-connection") != std::string::npos) {
            dials_->own_address(addr);
            throw SelfConnection("self-connection detected for " + addr);
        }
        if (reason.find("invalid cluster token") != std::string::npos)
            throw TokenRejected("cluster token rejected by " + addr);
        throw Error("peer rejected connection: " + reason);
    }
    if (ack->node_id == settings_.node_id) {
        log::warn(kTransportTarget, "self-connection detected - ignoring this address", {{"addr", addr}});
        dials_->own_address(addr);
        throw SelfConnection("self-connection detected for " + addr);
    }
    // Its inbound hellos are refused; a dial that reaches it (one scheduled before its removal, or
    // a loop that dials its address on) must not link it again either.
    if (was_removed(ack->node_id)) {
        socket->close();
        throw Error("peer " + ack->node_id.to_string() + " at " + addr + " has been removed from the cluster");
    }
    socket->set_read_limit(kPeerMessageLimit);
    co_await hold_for_test(test_hooks::dialled_link_waits_for_file());
    dial_announced_tunnel(ack->node_id, ack->metadata, addr);
    run_link(socket, ack->node_id, addr, addr, ack->metadata, false);
    co_return ack->node_id;
}

namespace {

// The "type" of a text frame, from its head (every peer message is tagged first).
std::string message_type(const PeerFrame& frame) {
    if (frame.binary) return "session_output";
    constexpr std::string_view key = "\"type\":\"";
    const std::string_view head = std::string_view(frame.data).substr(0, 64);
    const auto at = head.find(key);
    if (at == std::string_view::npos) return "unknown";
    const auto start = at + key.size();
    return std::string(head.substr(start, head.find('"', start) - start));
}

// Waits for room for each: a large cluster has more chats than the queue holds.
asio::awaitable<void> send_chats_after_snapshot(std::shared_ptr<LinkQueue> queue, std::vector<wire::ChatRecord> chats) {
    for (auto& chat : chats) {
        PeerFrame frame{false, wire::serialize_peer_message(wire::PeerMessage(pm::ChatUpserted{std::move(chat)}))};
        if (!co_await queue->push_waiting(std::move(frame), false)) co_return;
    }
}

// A heartbeat in the queue at once and then every second, for as long as the link lives (the
// first tells the far end that this link beats); one that finds the queue full is not needed,
// the writer being busy.
asio::awaitable<void> beat(std::shared_ptr<LinkQueue> queue) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (queue->is_open() && !queue->finishing()) {
        PeerFrame heartbeat;
        heartbeat.control = true;
        queue->try_push(std::move(heartbeat), false);
        timer.expires_after(kHeartbeat);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> write_link(std::shared_ptr<PeerSocket> socket, std::shared_ptr<LinkQueue> queue,
                                 std::function<void()> drained) {
    asio::co_spawn(co_await asio::this_coro::executor, beat(queue), asio::detached);
    for (;;) {
        auto next = co_await queue->next(drained);
        if (!next) break;
        PeerFrame frame = std::move(*next);
        if (frame.control) {
            try {
                co_await socket->heartbeat();
            } catch (const std::exception& e) {
                log::debug(kTransportTarget, "peer heartbeat failed", {{"error", e.what()}});
                break;
            }
            continue;
        }
        // The far end would refuse it and drop the link, and the next connect would bring the
        // same refusal: it is not sent (its receipt says so), and said loudly instead.
        if (frame.data.size() > kPeerMessageLimit) {
            log::error(kTransportTarget, "peer message larger than the link's message limit - not sent",
                       {{"type", message_type(frame)}, {"bytes", frame.data.size()}, {"limit", kPeerMessageLimit}});
            continue;
        }
        auto receipt = std::move(frame.receipt);
        if (receipt) receipt->handed();
        try {
            co_await socket->write(std::move(frame));
            if (receipt) receipt->settle(FrameFate::written);
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer write failed", {{"error", e.what()}});
            break;
        }
    }
    socket->close();
}

}  // namespace

void ClusterNode::run_link(std::shared_ptr<PeerSocket> socket, Uuid peer, std::string addr,
                           std::optional<std::string> dial_addr, wire::NodeMetadata metadata, bool inbound) {
    // The hello passed the token: what the member says of its TLS holds for its peer port.
    if (!is_tunnel_address(addr))
        if (auto dial = advertised_peer_address(metadata)) learn_peer_tls(*settings_.tls, *dial, metadata.tls_enabled);
    auto link = std::make_shared<Link>();
    link->node_id = peer;
    link->addr = addr;
    link->dial_addr = std::move(dial_addr);
    link->metadata = std::move(metadata);
    link->link_id = link_counter_.fetch_add(1);
    link->inbound = inbound;
    link->socket = socket;
    link->queue = std::make_shared<LinkQueue>(socket->executor());
    link->host_lane = std::make_shared<HostLane>(settings_.host_executor ? settings_.host_executor : executor_,
                                                 socket->executor(), kHostLaneCapacity, peer.to_string(),
                                                 weak_from_this());
    const char* direction = inbound ? "inbound" : "outbound";
    bool registered = false;
    // A tunnel link takes the place of the peer's direct one; any other second link stays out.
    std::shared_ptr<Link> replaced;
    std::shared_ptr<Link> departed;
    // Links of other members reached at this link's address: a member there came back under
    // another node id (installed anew on the same host and port), so the old one is gone.
    std::vector<std::shared_ptr<Link>> displaced;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (stopped_) {
        } else if (it == links_.end()) {
            links_[peer] = link;
            registered = true;
        } else if (is_tunnel_address(addr) && !is_tunnel_address(it->second->addr)) {
            replaced = std::exchange(it->second, link);
        } else {
            link->spare = true;
            standby_.emplace(peer, link);
        }
        if (auto gone = departed_.find(peer); (registered || replaced) && gone != departed_.end()) {
            departed = std::move(gone->second);
            departed_.erase(gone);
        }
        if (registered && link->dial_addr)
            for (auto other = links_.begin(); other != links_.end();) {
                if (other->first == peer || other->second->dial_addr != link->dial_addr) {
                    ++other;
                    continue;
                }
                displaced.push_back(other->second);
                relay_->end_streams_served_to(other->first);
                other = links_.erase(other);
            }
    }
    departed.reset();  // outside the lock
    if (replaced) {
        log::info(kTransportTarget, "peer link upgraded to Velk Tunnel", {{"peer", peer.to_string()}, {"addr", addr}});
        replaced->close();
        start_writer(link);
    } else if (registered) {
        log::info(kTransportTarget, std::string("connected to peer (") + direction + ")",
                  {{"peer", peer.to_string()}, {"addr", addr}});
        for (const auto& old : displaced) retire_displaced(old, peer);
        begin_link(link);
    } else {
        // The peer's other connection carries what we send; this one is still read, and takes
        // over should that one end first.
        log::debug(kTransportTarget, std::string(direction) + " connection skipped registration: peer already connected",
                   {{"peer", peer.to_string()}, {"addr", addr}});
    }
    asio::co_spawn(socket->executor(), read_link(std::move(link)), asio::detached);
}

void ClusterNode::start_writer(const std::shared_ptr<Link>& link) {
    std::weak_ptr<ClusterNode> weak_node = weak_from_this();
    std::weak_ptr<Link> weak_link = link;
    auto drained = [weak_node, weak_link] {
        auto node = weak_node.lock();
        auto link = weak_link.lock();
        if (node && link) node->catch_up(link);
    };
    asio::co_spawn(link->socket->executor(), write_link(link->socket, link->queue, std::move(drained)), asio::detached);
}

void ClusterNode::catch_up(const std::shared_ptr<Link>& link) {
    if (link->retired || link_of(link->node_id) != link) return;
    log::info(kTransportTarget, "peer link drained after messages to it were dropped - catching it up",
              {{"peer", link->node_id.to_string()}});
    send_snapshot(link, nullptr);
    host_->peer_connected(link->node_id);
}

void ClusterNode::begin_link(const std::shared_ptr<Link>& link) {
    start_writer(link);
    send_snapshot(link, nullptr);
    host_->membership_changed();
    host_->peer_connected(link->node_id);
}

void ClusterNode::retire_displaced(const std::shared_ptr<Link>& old, const Uuid& by) {
    old->retired = true;
    std::shared_ptr<Link> earlier;
    {
        std::lock_guard lock(mutex_);
        earlier = std::exchange(departed_[old->node_id], old);  // released outside the lock
    }
    log::info(kTransportTarget, "peer link replaced by another node at its address",
              {{"peer", old->node_id.to_string()}, {"addr", old->addr}, {"by", by.to_string()}});
    old->close();
    peer_disconnected(old);
}

void ClusterNode::drop_spare(const std::shared_ptr<Link>& link) {
    auto [first, last] = standby_.equal_range(link->node_id);
    for (auto it = first; it != last; ++it)
        if (it->second == link) {
            link->spare = false;
            standby_.erase(it);
            return;
        }
}

std::shared_ptr<ClusterNode::Link> ClusterNode::take_spare(const Uuid& peer) {
    auto [first, last] = standby_.equal_range(peer);
    // The one the peer talks on, if it talks on any; none that this node closed.
    std::multimap<Uuid, std::shared_ptr<Link>>::iterator chosen = last, open = last;
    for (auto it = first; it != last; ++it) {
        if (!it->second->queue->is_open()) continue;
        open = it;
        if (chosen == last && it->second->answering()) chosen = it;
    }
    if (chosen == last) chosen = open;
    if (chosen == last) return nullptr;
    auto link = std::move(chosen->second);
    standby_.erase(chosen);
    link->spare = false;
    return link;
}

std::vector<std::shared_ptr<ClusterNode::Link>> ClusterNode::retire_spares(const Uuid& peer) {
    std::vector<std::shared_ptr<Link>> out;
    auto [first, last] = standby_.equal_range(peer);
    for (auto it = first; it != last; ++it) {
        it->second->retired = true;
        out.push_back(std::move(it->second));
    }
    standby_.erase(first, last);
    return out;
}

// Each end keeps the first connection it registered, and two members that dialled each other at
// once (or one that dialled another at two addresses) may keep different ones, each writing on
// one and reading the other. The lower node id's choice holds: the other follows the connection
// it talks on, and ends its old one once what it holds is sent. But a link the peer went quiet on
// before it dialled anew gives way at once, as to a link closed as dead: the peer closed it
// unheard (across a cut, or while this node was stopped), and what went out over it, answers to
// what the peer asks on the new one included, would be lost.
void ClusterNode::follow(const std::shared_ptr<Link>& link) {
    std::shared_ptr<Link> old;
    bool quiet = false;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(link->node_id);
        if (stopped_ || link->retired || link->dead || !link->spare || it == links_.end()) return;
        // A tunnel link is kept over a direct one by both ends alike.
        if (is_tunnel_address(it->second->addr) && !is_tunnel_address(link->addr)) return;
        // Unheard since well before this connection came up: not one of two crossed dials, which
        // come up together, but a link the peer gave up on.
        const auto silent = it->second->socket->silent_for();
        quiet = silent && std::chrono::steady_clock::now() - *silent + kLinkQuietAfter <= link->made;
        if (!quiet && settings_.node_id < link->node_id) return;
        drop_spare(link);
        old = std::exchange(it->second, link);
    }
    if (quiet) {
        log::info(kTransportTarget, "peer link carried on by its other connection",
                  {{"peer", link->node_id.to_string()}, {"addr", link->addr}});
        old->dead = true;
        old->abort();
    } else {
        log::info(kTransportTarget, "peer link follows the connection its peer talks on",
                  {{"peer", link->node_id.to_string()}, {"addr", link->addr}});
        // The far end reads the old connection to its end: what went out over it arrives, and
        // what waits on an answer over it waits on.
        old->queue->finish();
    }
    begin_link(link);
}

asio::awaitable<void> ClusterNode::read_link(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    const auto socket = link->socket;
    const Uuid peer = link->node_id;
    for (;;) {
        std::optional<PeerFrame> frame;
        try {
            frame = co_await socket->read();
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer read failed", {{"peer", peer.to_string()}, {"error", e.what()}});
        }
        if (!frame || stopped_) break;
        // Read on to the connection's end, which its close brings soon.
        if (link->retired) {
            serve_request_of_retired(*link, *frame);
            continue;
        }
        note_inbound(peer);
        if (link->spare) follow(link);
        if (frame->binary) {
            auto decoded = wire::decode_peer_binary_frame(frame->data);
            if (decoded.outcome == wire::PeerBinaryFrame::Outcome::Output) {
                wire::PeerMessage output(std::move(decoded.output));
                co_await handle_peer_message(link, std::move(output));
            } else if (decoded.outcome == wire::PeerBinaryFrame::Outcome::NotUtf8)
                log::warn(kTransportTarget, "dropping peer output frame that is not UTF-8", {{"peer", peer.to_string()}});
            continue;
        }
        wire::PeerMessage message;
        try {
            message = wire::deserialize_peer_message(frame->data);
        } catch (const std::exception& e) {
            log::warn(kTransportTarget, "failed to decode peer message", {{"peer", peer.to_string()}, {"error", e.what()}});
            continue;
        }
        log::trace(kTransportTarget, "peer message received",
                   {{"peer", peer.to_string()}, {"type", std::string(wire::peer_message_tag(message.kind()))}});
        try {
            co_await handle_peer_message(link, std::move(message));
        } catch (const std::exception& e) {
            log::warn(kNodeTarget, "peer message handling failed", {{"peer", peer.to_string()}, {"error", e.what()}});
        }
    }
    socket->close();
    link_closed(link);
}

// What a cut link still brings is not the peer's word any more (the next link resnapshots), but
// the requests on it are served: their answers go on the next link, and the asker, who sent them
// before it learnt of the cut, is not left to wait out the grace for nothing.
void ClusterNode::serve_request_of_retired(const Link& link, const PeerFrame& frame) {
    if (message_type(frame) != "forwarded_request" || was_removed(link.node_id)) return;
    try {
        auto message = wire::deserialize_peer_message(frame.data);
        if (const auto* request = message.get_if<pm::ForwardedRequest>()) spawn_forwarded(link.node_id, *request);
    } catch (const std::exception&) {
    }
}

void ClusterNode::link_closed(const std::shared_ptr<Link>& link) {
    const Uuid& peer = link->node_id;
    // Snapshots passed over for the one this connection carried may be of the peer's later run:
    // their connections end, and the next link brings the peer's state afresh.
    close_links(peer, snapshot_order_.ended(peer, link->link_id, link_counter_.load()));
    const std::string direction = link->inbound ? "inbound" : "outbound";
    std::shared_ptr<Link> earlier;
    std::shared_ptr<Link> successor;
    Bounced bounced;
    bool canonical = true;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end() || it->second != link) {
            canonical = false;
            drop_spare(link);
            // A link that gave way to another: what waits on an answer over it waits as over any
            // link that ended (a peer that restarted never answers), and what it still holds goes.
            for (const auto& [_, w] : waiters_)
                if (w->target == peer && w->link_id == link->link_id) end_wait(w, *link, bounced);
        } else if (!stopped_ && (successor = take_spare(peer))) {
            // The peer's other live connection takes over: the peer may hold that one as its link
            // (it restarted and dialled us while this one still stood), and would not dial again
            // while it stands.
            it->second = successor;
            for (const auto& [_, w] : waiters_)
                if (w->target == peer && w->link_id == link->link_id) end_wait(w, *link, bounced);
        } else {
            links_.erase(it);
            relay_->end_streams_served_to(peer);
            earlier = std::exchange(departed_[peer], link);  // released outside the lock
        }
    }
    link->close();
    if (!canonical) {
        log::info(kTransportTarget, "non-canonical " + direction + " peer disconnected - skipping PeerDisconnected event",
                  {{"peer", peer.to_string()}});
        if (!bounced.empty()) asio::co_spawn(executor_, fail_waiters_after_grace(std::move(bounced)), asio::detached);
        return;
    }
    log::info(kTransportTarget, link->inbound ? "incoming peer disconnected" : "peer disconnected",
              {{"peer", peer.to_string()}, {"addr", link->addr}});
    if (!successor) {
        peer_disconnected(link);
        return;
    }
    log::info(kTransportTarget, "peer link carried on by its other connection",
              {{"peer", peer.to_string()}, {"addr", successor->addr}});
    begin_link(successor);
    if (!bounced.empty()) asio::co_spawn(executor_, fail_waiters_after_grace(std::move(bounced)), asio::detached);
}

void ClusterNode::close_links(const Uuid& peer, const std::vector<std::uint64_t>& link_ids) {
    if (link_ids.empty()) return;
    std::vector<std::shared_ptr<Link>> closing;
    {
        std::lock_guard lock(mutex_);
        auto named = [&](const std::shared_ptr<Link>& l) {
            return std::find(link_ids.begin(), link_ids.end(), l->link_id) != link_ids.end();
        };
        if (auto it = links_.find(peer); it != links_.end() && named(it->second)) closing.push_back(it->second);
        auto [first, last] = standby_.equal_range(peer);
        for (auto it = first; it != last; ++it)
            if (named(it->second)) closing.push_back(it->second);
    }
    for (const auto& l : closing) {
        log::info(kTransportTarget, "closing a peer connection whose snapshot could not be ordered",
                  {{"peer", peer.to_string()}, {"addr", l->addr}});
        l->close();
    }
}

// What went out on a link for an answer is lost with it when it went silent, and a read that can
// do without its answer does not wait for one; the rest wait out the grace, a read asking again
// meanwhile on the next link: the far end that reset the link may have had it or not. A far end
// silent past its liveness limit did not answer in time: the request fails as timed out, early.
void ClusterNode::end_wait(const std::shared_ptr<Waiter>& waiter, const Link& link, Bounced& bounced) {
    if (link.silent) return waiter->fail(kWentSilent);
    if (link.dead || waiter->on_end == OnLinkEnd::fail) return waiter->fail(asio::error::connection_aborted);
    if (waiter->on_end == OnLinkEnd::ask_again) waiter->channel->try_send(kAskAgain, std::string());
    bounced.emplace_back(waiter, waiter->link_id.load());
}

void ClusterNode::peer_disconnected(const std::shared_ptr<Link>& link) {
    const Uuid& peer = link->node_id;
    Bounced failed;
    std::vector<std::shared_ptr<DialWake>> loops;
    bool back = false;
    std::size_t aborted = 0;
    {
        std::lock_guard lock(mutex_);
        // Back already on a new link: what was set up over it stays, but for what waits on an
        // answer over the one that ended.
        back = links_.contains(peer);
        for (const auto& [_, w] : waiters_)
            if (w->target == peer && (!back || w->link_id == link->link_id)) end_wait(w, *link, failed);
        aborted = relay_->peer_departed(peer, back);
    }
    // The loops that dialled it learn now, not at their next look, that it is to be dialled again.
    if (!back)
        for (const auto& [addr, wake] : dials_->loops())
            if (dials(addr, peer)) loops.push_back(wake);
    if (aborted)
        log::info(kNodeTarget, "peer disconnected - aborted streaming tasks", {{"peer", peer.to_string()}, {"aborted", aborted}});
    if (!back) {
        {
            std::lock_guard activity(activity_mutex_);
            inbound_activity_.erase(peer);
        }
        forward_streaks_.clear(peer);
        awaitable_streaks_.clear(peer);
    }
    for (const auto& wake : loops) wake->wake();
    // Waiting forwards keep waiting through a brief bounce of the link; the answer may still come.
    if (!failed.empty() && !stopped_)
        asio::co_spawn(executor_, fail_waiters_after_grace(std::move(failed)), asio::detached);
    host_->membership_changed();
}

void ClusterNode::disconnect_for_overload(const Uuid& peer) {
    std::shared_ptr<Link> link;
    std::shared_ptr<Link> earlier;
    std::vector<std::shared_ptr<Link>> spares;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        link = std::move(it->second);
        links_.erase(it);
        relay_->end_streams_served_to(peer);
        link->retired = true;
        earlier = std::exchange(departed_[peer], link);  // released outside the lock
        spares = retire_spares(peer);
    }
    log::info(kTransportTarget, "peer disconnected for overload - reconnect will resnapshot", {{"peer", peer.to_string()}});
    // Its connections end too: a peer that kept one would go on taking it for its link, refuse
    // the one we dial next and never send its snapshot, and one that is stuck would hold it for ever.
    link->close();
    for (const auto& spare : spares) spare->close();
    peer_disconnected(link);
}

std::chrono::milliseconds ClusterNode::host_stall() const {
    return std::chrono::milliseconds(settings_.host_stall_ms ? settings_.host_stall_ms->load() : 0);
}

namespace {

constexpr std::string_view kBroadcastOverload =
    "critical broadcast message dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect";

// A session's output goes in the queue's own lane.
Enqueued push(LinkQueue& queue, wire::PeerMessageKind kind, const PeerFrame& frame) {
    return queue.try_push(frame, kind == wire::PeerMessageKind::SessionOutput);
}

PeerFrame frame_of(const wire::PeerMessage& message) {
    if (const auto* out = message.get_if<pm::SessionOutput>()) return PeerFrame{true, wire::encode_peer_output_frame(*out)};
    return PeerFrame{false, wire::serialize_peer_message(message)};
}

}  // namespace

std::shared_ptr<ClusterNode::Link> ClusterNode::link_of(const Uuid& peer) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(peer);
    return it == links_.end() ? nullptr : it->second;
}

bool ClusterNode::settle_send(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, Enqueued result,
                              std::string_view overload_line) {
    const SendClass klass = send_class(kind);
    const Uuid& peer = link->node_id;
    if (result == Enqueued::queued) {
        if (klass != SendClass::lossy) awaitable_streaks_.clear(peer);
        return true;
    }
    if (result == Enqueued::closed) return false;
    if (result == Enqueued::timed_out) {
        note_awaitable_timeout(peer);
        return false;
    }
    if (klass == SendClass::lossy) {
        log::debug(kTransportTarget, "dropping lossy peer message: outbound channel full", {{"peer", peer.to_string()}});
        link->queue->shed = true;
        return true;
    }
    log::warn(kTransportTarget, overload_line, {{"peer", peer.to_string()}});
    disconnect_for_overload(peer);
    return false;
}

bool ClusterNode::offer(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, PeerFrame frame,
                        std::string_view overload_line) {
    const auto result = push(*link->queue, kind, frame);
    return offered(link, kind, std::move(frame), result, overload_line);
}

bool ClusterNode::offered(const std::shared_ptr<Link>& link, wire::PeerMessageKind kind, PeerFrame frame,
                          Enqueued result, std::string_view overload_line) {
    // A request or answer that finds no room waits for it, apart from the caller.
    if (result == Enqueued::full && send_class(kind) == SendClass::awaitable) {
        asio::co_spawn(executor_, send_awaiting(link, kind, std::move(frame)), asio::detached);
        return true;
    }
    return settle_send(link, kind, result, overload_line);
}

asio::awaitable<void> ClusterNode::send_awaiting(std::shared_ptr<Link> link, wire::PeerMessageKind kind, PeerFrame frame) {
    auto self = shared_from_this();
    const auto result = co_await link->queue->push_within(std::move(frame), false, kAwaitableSendWait);
    settle_send(link, kind, result, {});
}

asio::awaitable<void> ClusterNode::send_critical(Uuid peer, wire::PeerMessage message,
                                                std::shared_ptr<FrameReceipt> receipt) {
    auto link = link_of(peer);
    if (!link) throw PeerNotConnected(peer);
    const auto kind = message.kind();
    const bool output = kind == wire::PeerMessageKind::SessionOutput;
    PeerFrame frame = frame_of(message);
    frame.receipt = std::move(receipt);
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    Enqueued result;
    if (send_class(kind) == SendClass::awaitable)
        result = co_await link->queue->push_within(std::move(frame), output, kAwaitableSendWait);
    else
        result = link->queue->try_push(std::move(frame), output);
    if (settle_send(link, kind, result,
                    "critical send dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect"))
        co_return;
    const std::string id = peer.to_string();
    if (result == Enqueued::full) throw Error("peer " + id + " overloaded; disconnected");
    throw Error("peer " + id + " send failed: " +
                (result == Enqueued::timed_out ? "peer outbound channel send timed out" : "peer outbound channel closed"));
}

bool ClusterNode::send_to(const Uuid& peer, const wire::PeerMessage& message) {
    auto link = link_of(peer);
    if (!link) return false;
    return offer(link, message.kind(), frame_of(message),
                 "critical send dropped: peer outbound channel full - disconnecting to force resnapshot on reconnect");
}

void ClusterNode::broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [peer, link] : links_)
            if (peer != except) links.push_back(link);
    }
    if (links.empty()) return;
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links) {
        if (!link->queue->is_open()) {
            log::warn(kTransportTarget, "broadcast send failed",
                      {{"peer", link->node_id.to_string()}, {"error", "peer outbound channel closed"}});
            continue;
        }
        {
            std::lock_guard lock(link->held_mutex);
            if (link->snapshots_in_making > 0) {
                link->held.emplace_back(message.kind(), frame);
                continue;
            }
        }
        offer(link, message.kind(), frame, kBroadcastOverload);
    }
}

void ClusterNode::broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [peer, link] : links_)
            if (peer != except) links.push_back(link);
    }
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
    std::vector<std::shared_ptr<Link>> links;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [_, link] : links_) links.push_back(link);
    }
    if (links.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    const auto period = metrics_period_to_beating(links.size());
    // The loop passes every 10 s: a pass a little early counts, rather than a whole period late.
    constexpr auto kEarly = std::chrono::seconds(2);
    const PeerFrame frame = frame_of(message);
    for (const auto& link : links) {
        if (link->socket->beats() && now - link->metrics_sent_at + kEarly < period) continue;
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
    note_timeout(forward_streaks_, peer,
                 {"forwarded-request response timeout from peer",
                  "forward response timeout threshold reached but host was load-stalled - holding peer, not "
                  "partitioning self",
                  "forward response timeout threshold reached - disconnecting peer (wedged return path) to force reconnect"});
}

void ClusterNode::send_snapshot(const Uuid& peer) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex_);
        if (auto it = links_.find(peer); it != links_.end()) link = it->second;
    }
    if (link) send_snapshot(link, nullptr);
}

void ClusterNode::send_snapshot(const std::shared_ptr<Link>& link, std::shared_ptr<FrameReceipt> receipt) {
    {
        std::lock_guard lock(link->held_mutex);
        ++link->snapshots_in_making;
    }
    auto copy = state_->copy();
    log::info(kNodeTarget, "sending state snapshot to peer",
              {{"version", copy.version}, {"sessions", copy.sessions.size()}, {"projects", copy.projects.size()},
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
    bool queued = false;
    std::vector<std::tuple<wire::PeerMessageKind, PeerFrame, Enqueued>> released;
    {
        std::lock_guard lock(link->held_mutex);
        queued = link->queue->try_push(PeerFrame{false, std::move(text), std::move(receipt)}, false) == Enqueued::queued;
        if (--link->snapshots_in_making == 0)
            for (auto& [kind, frame] : std::exchange(link->held, {})) {
                const auto result = push(*link->queue, kind, frame);
                released.emplace_back(kind, std::move(frame), result);
            }
    }
    for (auto& [kind, frame, result] : released) offered(link, kind, std::move(frame), result, kBroadcastOverload);
    if (queued && !chats.empty())
        asio::co_spawn(link->socket->executor(), send_chats_after_snapshot(link->queue, std::move(chats)), asio::detached);
}

void ClusterNode::set_tunnel_dialer(TunnelDial dial) { dials_->set_tunnel_dialer(std::move(dial)); }

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await serve_inbound(std::move(socket));
}

}  // namespace velk::cluster
