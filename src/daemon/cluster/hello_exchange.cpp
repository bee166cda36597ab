#include "daemon/cluster/hello_exchange.hpp"

#include <boost/asio/steady_timer.hpp>

#include "daemon/cluster/peer_door.hpp"
#include "daemon/cluster/peer_socket.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/auth.hpp"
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

HelloExchange::HelloExchange(Own own, std::chrono::seconds timeout, std::shared_ptr<PeerDoor> door)
    : own_(std::move(own)), timeout_(timeout), door_(std::move(door)) {}

wire::PeerMessage HelloExchange::ack(bool success, std::optional<std::string> message, wire::NodeMetadata metadata) const {
    pm::PeerHelloAck ack;
    ack.node_id = own_.node_id;
    ack.success = success;
    ack.message = std::move(message);
    if (success) {
        ack.metadata = std::move(metadata);
        ack.metadata.peer_port = own_.port();
    }
    return wire::PeerMessage(std::move(ack));
}

// Every refusal closes the connection.
asio::awaitable<std::optional<pm::PeerHello>> HelloExchange::accept(std::shared_ptr<PeerSocket> socket) {
    const std::string conn = socket->remote_text();
    // A connection that never says hello is closed, so it cannot hold a task for ever.
    auto hello_timer = std::make_shared<asio::steady_timer>(socket->executor(), timeout_);
    hello_timer->async_wait([socket](boost::system::error_code ec) {
        if (!ec) socket->abort();
    });
    auto fail = [&](const std::string& why) {
        log::warn(log_target::cluster_transport, "incoming peer connection failed: " + why, {{"addr", conn}});
    };
    // Gone or silent before its first message: the door keeps a flood of such to a line or two.
    auto fail_before_hello = [&](const std::string& why) {
        const std::string ip = socket->remote_ip();
        if (door_) door_->connection_failed(socket->executor(), ip.empty() ? conn : ip, conn, why);
        else fail(why);
    };
    std::optional<PeerFrame> first;
    try {
        first = co_await socket->read();
    } catch (const std::exception& e) {
        hello_timer->cancel();
        fail_before_hello(e.what());
        co_return std::nullopt;
    }
    hello_timer->cancel();
    if (!first) {
        fail_before_hello("peer closed before hello");
        co_return std::nullopt;
    }
    if (first->binary || first->control) {
        fail("expected text for peer hello");
        socket->close();
        co_return std::nullopt;
    }
    if (is_client_auth(first->data)) {
        std::string text = "this is the peer-to-peer port (listening on :" + std::to_string(own_.port()) +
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
        co_return std::nullopt;
    }
    // Failed hellos count towards blocking the address, as failed logins on the client port do.
    auto refused = [&] {
        if (door_) door_->hello_failed(socket->remote_ip(), conn, socket->remote_account());
    };
    wire::PeerMessage message;
    try {
        message = wire::deserialize_peer_message(first->data);
    } catch (const std::exception& e) {
        refused();
        socket->close();
        fail(e.what());
        co_return std::nullopt;
    }
    const auto* hello = message.get_if<pm::PeerHello>();
    if (!hello) {
        refused();
        socket->close();
        fail("expected PeerHello, got something else");
        co_return std::nullopt;
    }
    std::optional<std::string> refusal;
    std::string failure;
    // An empty (or blank) configured token admits nobody.
    const std::string token = own_.token();
    if (is_blank(token) || !rpc::constant_time_eq(hello->cluster_token, token)) {
        refused();
        refusal = "invalid cluster token";
        failure = "invalid cluster token from " + conn;
    } else if (hello->node_id == own_.node_id) {
        log::warn(log_target::cluster_transport, "rejecting self-connection (incoming)", {{"addr", conn}});
        refusal = "self-connection rejected";
        failure = "rejected self-connection from " + conn;
    } else if (own_.removed(hello->node_id)) {
        log::warn(log_target::cluster_transport, "rejecting connection from removed node",
                  {{"peer", hello->node_id.to_string()}, {"addr", conn}});
        refusal = "node has been removed from cluster";
        failure = "rejected removed node " + hello->node_id.to_string() + " from " + conn;
    }
    if (refusal) {
        PeerFrame frame{false, wire::serialize_peer_message(ack(false, refusal))};
        try {
            co_await socket->write(std::move(frame));
        } catch (const std::exception&) {
        }
        socket->close();
        fail(failure);
        co_return std::nullopt;
    }
    // Admitted: its messages may now be as large as any peer's, and it no longer counts among
    // the connections that have not said hello.
    socket->set_read_limit(kPeerMessageLimit);
    socket->hello_passed();
    if (door_) door_->hello_passed(socket->remote_ip(), socket->remote_account());
    auto own = co_await own_.metadata();
    PeerFrame accepted{false, wire::serialize_peer_message(ack(true, std::nullopt, std::move(own)))};
    try {
        co_await socket->write(std::move(accepted));
    } catch (const std::exception& e) {
        socket->close();
        fail(e.what());
        co_return std::nullopt;
    }
    co_return *hello;
}

asio::awaitable<pm::PeerHelloAck> HelloExchange::offer(std::shared_ptr<PeerSocket> socket, const std::string& addr) {
    pm::PeerHello hello;
    hello.node_id = own_.node_id;
    hello.cluster_token = own_.token();
    auto own = co_await own_.metadata();
    hello.metadata = std::move(own);
    hello.metadata.peer_port = own_.port();
    PeerFrame hello_frame{false, wire::serialize_peer_message(wire::PeerMessage(std::move(hello)))};
    co_await socket->write(std::move(hello_frame));
    auto timer = std::make_shared<asio::steady_timer>(socket->executor(), timeout_);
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
        if (reason.find("self-connection") != std::string::npos)
            throw SelfConnection("self-connection detected for " + addr);
        if (reason.find("invalid cluster token") != std::string::npos)
            throw TokenRejected("cluster token rejected by " + addr);
        throw Error("peer rejected connection: " + reason);
    }
    if (ack->node_id == own_.node_id) {
        log::warn(log_target::cluster_transport, "self-connection detected - ignoring this address", {{"addr", addr}});
        throw SelfConnection("self-connection detected for " + addr);
    }
    // Its inbound hellos are refused; a dial that reaches it (one scheduled before its removal, or
    // a loop that dials its address on) must not link it again either.
    if (own_.removed(ack->node_id)) {
        socket->close();
        throw Error("peer " + ack->node_id.to_string() + " at " + addr + " has been removed from the cluster");
    }
    socket->set_read_limit(kPeerMessageLimit);
    co_return *ack;
}

}  // namespace velk::cluster
