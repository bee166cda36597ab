// The hello in both directions: the listener's side, which admits a peer by its cluster token,
// and the dialling side (the reconnect loops that dial: node_dials.cpp).
#include "daemon/cluster/cluster_settings.hpp"
#include "daemon/cluster/dialler.hpp"
#include "daemon/cluster/node_internal.hpp"
#include "daemon/cluster/peer_door.hpp"
#include "daemon/cluster/reconnect_backoff.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/rpc/auth.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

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

wire::PeerMessage ClusterNode::hello_ack(bool success, std::optional<std::string> message, wire::NodeMetadata metadata) {
    pm::PeerHelloAck ack;
    ack.node_id = settings_.node_id;
    ack.success = success;
    ack.message = std::move(message);
    if (success) {
        ack.metadata = std::move(metadata);
        ack.metadata.peer_port = listening_port_.load();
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
        std::string text = "this is the peer-to-peer port (listening on :" + std::to_string(listening_port_.load()) +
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
    auto own = co_await host_->hello_metadata();
    hello.metadata = std::move(own);
    hello.metadata.peer_port = listening_port_.load();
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

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await serve_inbound(std::move(socket));
}

}  // namespace velk::cluster
