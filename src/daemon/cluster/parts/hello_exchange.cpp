/*
 * Runs the hello from both ends of a connection. accept takes the first frame under a timer, puts
 * it through refusal_of and lets admit answer, while offer writes our hello and judges the peer's
 * answer; accept_link and offer_link wrap the two and add the link's addresses. A refusal on the
 * accepting side comes back as an empty optional with the socket closed, on the dialling side as
 * an exception whose type steers the dial loop. The two ends are coupled by text: offer searches
 * the answer for words that refusal_of wrote.
 */
#include "daemon/cluster/parts/hello_exchange.hpp"

#include <boost/asio/steady_timer.hpp>

#include "daemon/cluster/parts/peer_address.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/transport/peer_door.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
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

// Text that does not parse is merely not a client's login here; accept then hands the same text to
// the peer parser, which deals with the failure. An object whose type is the string "auth" gives
// true, an array or a numeric type false.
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

void fail(const std::string& conn, const std::string& why) {
    log::warn(log_target::cluster_transport, "incoming peer connection failed: " + why, {{"addr", conn}});
}

// The same, where the transport damps what a flood of connections would write (the line then
// tells how many failures it stands for).
void fail(PeerSocket& socket, const std::string& conn, const std::string& why) {
    // The lambda holds copies of conn and why, so it does not depend on the caller's strings.
    auto gate = socket.login_gate();
    if (!gate) return fail(conn, why);
    gate->report(socket.executor(), "peer hello", [conn, why](std::size_t count) {
        log::warn(log_target::cluster_transport, "incoming peer connection failed: " + why,
                  {{"addr", conn}, {"count", count}});
    });
}

// Failed hellos count towards blocking the address, as failed logins on the client port do.
void count_refused(PeerDoor* door, PeerSocket& socket, const std::string& conn) {
    // A socket with a login gate counts there and returns, so one failure is never counted at both
    // the gate and the door.
    if (auto gate = socket.login_gate()) {
        if (gate->failed())
            gate->report(socket.executor(), "peer blocked", [conn](std::size_t count) {
                log::warn(log_target::cluster_transport, "peer hello failures reached the limit - address now blocked",
                          {{"addr", conn}, {"count", count}});
            });
        return;
    }
    if (door) door->hello_failed(socket.remote_ip(), conn, socket.remote_account());
}

// The connection's first frame; nothing when it ended or went silent first. A connection that
// never says hello is closed, so it cannot hold a task for ever, and the door keeps a flood of
// such to a line or two.
asio::awaitable<std::optional<PeerFrame>> read_first(std::shared_ptr<PeerSocket> socket, std::chrono::seconds timeout,
                                                     PeerDoor* door, std::string conn) {
    // The timer's handler shares ownership of the socket, which therefore outlives the wait.
    // Aborting it is what ends a read that is still pending.
    auto hello_timer = std::make_shared<asio::steady_timer>(socket->executor(), timeout);
    hello_timer->async_wait([socket](boost::system::error_code ec) {
        // Cancelling completes the wait with an error code, so the abort is for a timer that ran
        // out.
        if (!ec) socket->abort();
    });
    auto fail_before_hello = [&](const std::string& why) {
        const std::string ip = socket->remote_ip();
        // Same precedence as in count_refused: the gate, then the door, then a plain log line. The
        // door is given the remote IP, or conn when the socket has none to tell.
        if (socket->login_gate())
            fail(*socket, conn, why);
        else if (door)
            door->connection_failed(socket->executor(), ip.empty() ? conn : ip, conn, why);
        else
            fail(conn, why);
    };
    std::optional<PeerFrame> first;
    try {
        first = co_await socket->read();
    } catch (const std::exception& e) {
        // Both ways out of the read cancel the timer; left running, it would abort a connection
        // that had since been admitted.
        hello_timer->cancel();
        fail_before_hello(e.what());
        co_return std::nullopt;
    }
    hello_timer->cancel();
    if (!first) fail_before_hello("peer closed before hello");
    co_return first;
}

// A client that dialled the peer port is told where clients go.
asio::awaitable<void> send_to_client_port(std::shared_ptr<PeerSocket> socket, std::uint16_t port, std::string conn) {
    std::string text = "this is the peer-to-peer port (listening on :" + std::to_string(port) +
                       "); use the daemon's client port (typically :9178, configured via `port` in velkd config) "
                       "for client connections";
    // The JSON is put together by hand with no escaping, so text must stay free of double quotes
    // and backslashes.
    std::string reply = R"({"code":"wrong_port","message":")" + text + R"(","type":"error"})";
    PeerFrame frame{false, std::move(reply)};
    try {
        // A failed write is ignored, since the connection is closed next either way. Nothing on
        // this path calls count_refused: a misdirected client is logged but not counted towards a
        // block.
        co_await socket->write(std::move(frame));
    } catch (const std::exception&) {
    }
    socket->close();
    fail(*socket, conn, "client-protocol auth message on peer port from " + conn);
}

// The log text may carry the connection's address; the reply leaves it out.
struct Refusal {
    std::string reply;    // what the peer is told
    std::string failure;  // what the log says
};

// Why a hello is not admitted: a wrong token (or none configured: an empty or blank token admits
// nobody; one the cluster used before only from a member its certificate proves), this node
// itself, a removed member, or a certificate that is not the member's.
std::optional<Refusal> refusal_of(const pm::PeerHello& hello, const HelloExchange::Own& own, PeerDoor* door,
                                  PeerSocket& socket, const std::string& conn) {
    // The token is judged before anything else, so a dialler without an accepted one is not told
    // whether its node id is ours or a removed member's. The token is fetched anew for each hello,
    // as it can change while the node runs.
    const std::string token = own.token();
    const bool current = !is_blank(token) && rpc::constant_time_eq(hello.cluster_token, token);
    // A retired token passes here with current still false, and that flag goes to certify_dialler
    // below. The callback is tested first because calling an empty std::function throws.
    if (!current && !(own.retired && own.retired(hello.cluster_token))) {
        count_refused(door, socket, conn);
        return Refusal{"invalid cluster token", "invalid cluster token from " + conn};
    }
    // Neither this refusal nor the one for a removed member calls count_refused; wrong tokens and
    // refused certificates do.
    if (hello.node_id == own.node_id) {
        log::warn(log_target::cluster_transport, "rejecting self-connection (incoming)", {{"addr", conn}});
        return Refusal{"self-connection rejected", "rejected self-connection from " + conn};
    }
    if (own.removed(hello.node_id)) {
        log::warn(log_target::cluster_transport, "rejecting connection from removed node",
                  {{"peer", hello.node_id.to_string()}, {"addr", conn}});
        return Refusal{"node has been removed from cluster",
                       "rejected removed node " + hello.node_id.to_string() + " from " + conn};
    }
    if (own.certify_dialler) {
        const bool direct = socket.tcp_descriptor().has_value();
        if (auto why = own.certify_dialler(hello.node_id, socket.far_certificate(), current, direct)) {
            count_refused(door, socket, conn);
            // The certifier may answer with the token text itself. It is then sent unchanged, as
            // for a wrong token, and the dialling side raises TokenRejected; another reason gets
            // the certificate prefix and ends there as a plain Error.
            if (*why == "invalid cluster token") return Refusal{*why, "invalid cluster token from " + conn};
            log::warn(log_target::cluster_transport, "rejecting peer: its certificate is not its member's",
                      {{"peer", hello.node_id.to_string()}, {"addr", conn}, {"reason", *why}});
            return Refusal{"certificate refused: " + *why, "refused the certificate of " + conn + ": " + *why};
        }
    }
    return std::nullopt;
}

}  // namespace

// door and tls may both be null, and each use tests for it.
HelloExchange::HelloExchange(Own own, std::chrono::seconds timeout, std::shared_ptr<PeerDoor> door,
                             std::shared_ptr<PeerTls> tls)
    : own_(std::move(own)), timeout_(timeout), door_(std::move(door)), tls_(std::move(tls)) {}

// The advertised address learns either value of tls_enabled, while addr learns only a true one. A
// peer that says false thus leaves whatever is known of addr as it was.
void HelloExchange::learn_tls_of(const std::string& addr, const wire::NodeMetadata& metadata) const {
    if (!tls_ || is_tunnel_address(addr)) return;
    if (auto dial = advertised_peer_address(metadata)) learn_peer_tls(*tls_, *dial, metadata.tls_enabled);
    if (metadata.tls_enabled) learn_peer_tls(*tls_, addr, true);
}

// The metadata is read for the address and for TLS before the last line moves it away; moving it
// earlier would leave both with an emptied value. The label names the link, and the dial address
// may be absent.
asio::awaitable<std::optional<HelloExchange::Passed>> HelloExchange::accept_link(std::shared_ptr<PeerSocket> socket) {
    auto hello = co_await accept(socket);
    if (!hello) co_return std::nullopt;
    auto addr = inbound_link_address(socket->remote_ip(), hello->metadata, socket->remote_text());
    learn_tls_of(addr.label, hello->metadata);
    co_return Passed{hello->node_id, std::move(addr.label), std::move(addr.dial), std::move(hello->metadata), true};
}

// The address we dialled serves as both the link's name and the one to dial again. Failures of
// offer pass through as exceptions, before anything is learnt of TLS.
asio::awaitable<HelloExchange::Passed> HelloExchange::offer_link(std::shared_ptr<PeerSocket> socket, std::string addr) {
    auto ack = co_await offer(socket, addr);
    learn_tls_of(addr, ack.metadata);
    co_return Passed{ack.node_id, addr, addr, std::move(ack.metadata), false};
}

// A refused peer gets our node id and the message, but no metadata and no port. On success the
// port is read at this moment and replaces whatever the metadata held.
wire::PeerMessage HelloExchange::ack(bool success, std::optional<std::string> message,
                                     wire::NodeMetadata metadata) const {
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
    // Taken once at the start, so the log lines written after a close still name the connection.
    const std::string conn = socket->remote_text();
    const std::optional<PeerFrame> first = co_await read_first(socket, timeout_, door_.get(), conn);
    if (!first) co_return std::nullopt;
    if (first->binary) {
        fail(*socket, conn, "expected text for peer hello");
        socket->close();
        co_return std::nullopt;
    }
    // Asked before the peer parser runs: a client's login is no PeerHello, and further down it
    // would count as a failed hello.
    if (is_client_auth(first->data)) {
        co_await send_to_client_port(socket, own_.port(), conn);
        co_return std::nullopt;
    }
    wire::PeerMessage message;
    try {
        message = wire::deserialize_peer_message(first->data);
    } catch (const std::exception& e) {
        count_refused(door_.get(), *socket, conn);
        socket->close();
        fail(*socket, conn, e.what());
        co_return std::nullopt;
    }
    // hello points into message, which lives in the coroutine's frame across the awaits below; the
    // final co_return copies it out.
    const auto* hello = message.get_if<pm::PeerHello>();
    if (!hello) {
        count_refused(door_.get(), *socket, conn);
        socket->close();
        fail(*socket, conn, "expected PeerHello, got something else");
        co_return std::nullopt;
    }
    // The reply goes out before the close so that the dialler can tell why it was refused. A
    // failed write changes nothing, as the close and the log line follow regardless.
    if (auto refusal = refusal_of(*hello, own_, door_.get(), *socket, conn)) {
        PeerFrame frame{false, wire::serialize_peer_message(ack(false, refusal->reply))};
        try {
            co_await socket->write(std::move(frame));
        } catch (const std::exception&) {
        }
        socket->close();
        fail(*socket, conn, refusal->failure);
        co_return std::nullopt;
    }
    // On false, admit has already closed the socket and logged the reason.
    const bool admitted = co_await admit(socket, conn);
    if (!admitted) co_return std::nullopt;
    co_return *hello;
}

// Admitted: its messages may now be as large as any peer's, and it no longer counts among the
// connections that have not said hello. False when the answer could not be sent.
asio::awaitable<bool> HelloExchange::admit(std::shared_ptr<PeerSocket> socket, std::string conn) {
    // The limit is raised before the acceptance is written, because the peer may send a large
    // message as soon as it reads it.
    socket->set_read_limit(kPeerMessageLimit);
    socket->hello_passed();
    if (auto gate = socket->login_gate())
        gate->passed();
    else if (door_)
        door_->hello_passed(socket->remote_ip(), socket->remote_account());
    auto own = co_await own_.metadata();
    PeerFrame accepted{false, wire::serialize_peer_message(ack(true, std::nullopt, std::move(own)))};
    try {
        co_await socket->write(std::move(accepted));
    } catch (const std::exception& e) {
        socket->close();
        fail(*socket, conn, e.what());
        co_return false;
    }
    co_return true;
}

// Refusals are thrown as types the dial loop tells apart: SelfConnection ends the loop,
// TokenRejected is counted for the address, and another Error leads to a back-off and a new dial.
asio::awaitable<pm::PeerHelloAck> HelloExchange::offer(std::shared_ptr<PeerSocket> socket, std::string addr) {
    pm::PeerHello hello;
    hello.node_id = own_.node_id;
    hello.cluster_token = own_.token();
    auto own = co_await own_.metadata();
    hello.metadata = std::move(own);
    // Set after the metadata is assigned, which would otherwise overwrite it.
    hello.metadata.peer_port = own_.port();
    PeerFrame hello_frame{false, wire::serialize_peer_message(wire::PeerMessage(std::move(hello)))};
    co_await socket->write(std::move(hello_frame));
    // The clock starts once the hello is written, so timeout_ bounds the wait for the answer
    // alone.
    auto timer = std::make_shared<asio::steady_timer>(socket->executor(), timeout_);
    timer->async_wait([socket](boost::system::error_code ec) {
        if (!ec) socket->abort();
    });
    std::optional<PeerFrame> frame;
    try {
        frame = co_await socket->read();
    } catch (...) {
        // Without this cancel the timer would keep the socket alive until it ran out.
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
        // The reason is matched by its words: "self-connection rejected" becomes SelfConnection,
        // "invalid cluster token" becomes TokenRejected, and "node has been removed from cluster"
        // falls through to Error. Rewording a reply in refusal_of without changing this would turn
        // its case into an ordinary failure that is dialled again.
        if (reason.find("self-connection") != std::string::npos)
            throw SelfConnection("self-connection detected for " + addr);
        if (reason.find("invalid cluster token") != std::string::npos)
            throw TokenRejected("cluster token rejected by " + addr);
        throw Error("peer rejected connection: " + reason);
    }
    // Covers an answer that accepted us yet carries our own node id.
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
    // The node id is only the peer's claim until this check, which sets it against the certificate
    // the socket presented.
    if (own_.certify_dialled)
        if (auto why = own_.certify_dialled(addr, ack->node_id, socket->far_certificate())) {
            socket->close();
            throw Error("refusing peer: " + *why);
        }
    // Raised last, so a peer turned away above never gets the larger limit.
    socket->set_read_limit(kPeerMessageLimit);
    co_return *ack;
}

}  // namespace velk::cluster
