#include "tools/velk/daemon_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "platform/socket_owner.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/runtime/codec.hpp"
#include "ws_client/dial.hpp"

namespace velk::tool {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string env_or(const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// The "type" of a message text, or empty.
std::string type_of(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return {};
    const auto* t = v.find("type");
    return t && t->kind() == json::Kind::String ? t->as_string() : std::string();
}

// The system's authorities, and the daemon's own certificates as anchors of their own: a
// self-signed daemon certificate, or one below a private authority, verifies without a chain.
void trust_daemon(asio::ssl::context& ctx, const std::string& pem) {
    ctx.set_default_verify_paths();
    if (pem.empty()) return;
    try {
        ctx.add_certificate_authority(asio::buffer(pem));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("VELK_TLS_CERT holds no usable certificate: " + e.code().message());
    }
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
}

// Runs the dial to its end on the tool's own loop.
void run_dial(asio::io_context& ioc, asio::awaitable<void> dial) {
    auto done = asio::co_spawn(ioc, std::move(dial), asio::use_future);
    ioc.restart();
    ioc.run();
    done.get();
}

}  // namespace

DaemonEndpoint endpoint_from_env() {
    DaemonEndpoint ep;
    std::string socket = env_or("VELK_DAEMON_SOCKET");
    if (socket.empty()) throw std::runtime_error("VELK_DAEMON_SOCKET is not set; run this inside a velkd session");
    auto colon = socket.rfind(':');
    if (colon == std::string::npos || colon + 1 == socket.size())
        throw std::runtime_error("VELK_DAEMON_SOCKET must be host:port, got '" + socket + "'");
    ep.host = socket.substr(0, colon);
    ep.port = socket.substr(colon + 1);
    if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']')
        ep.host = ep.host.substr(1, ep.host.size() - 2);
    ep.token = env_or("VELK_TOKEN");
    std::string tls = env_or("VELK_TLS");
    ep.tls = tls == "1" || tls == "true";
    ep.trusted_pem = env_or("VELK_TLS_CERT");
    return ep;
}

struct DaemonClient::Transport {
    asio::io_context ioc;
    asio::ssl::context ssl_ctx{asio::ssl::context::tls_client};
    std::optional<ws_client::PlainWebSocket> plain;
    std::optional<ws_client::TlsWebSocket> secure;
    beast::flat_buffer buffer;

    template <typename F>
    auto with(F&& f) {
        if (secure) return f(*secure);
        return f(*plain);
    }
};

DaemonClient::DaemonClient(DaemonEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
DaemonClient::~DaemonClient() = default;

void DaemonClient::connect() {
    try {
        open();
    } catch (const boost::system::system_error& e) {
        transport_.reset();
        throw std::runtime_error("could not reach velkd at " + endpoint_.host + ":" + endpoint_.port + ": " +
                                 e.code().message());
    }
    authenticate();
}

void DaemonClient::open() {
    auto t = std::make_unique<Transport>();
    // The certificate must name the host the tool dials: its DNS name, or its IP address.
    const ws_client::Dial to(endpoint_.host, endpoint_.port, endpoint_.host + ":" + endpoint_.port, "/ws");
    if (endpoint_.tls) {
        trust_daemon(t->ssl_ctx, endpoint_.trusted_pem);
        t->secure.emplace(t->ioc, t->ssl_ctx);
        t->secure->read_message_max(0);
        run_dial(t->ioc, ws_client::dial(*t->secure, to));
    } else {
        t->plain.emplace(t->ioc);
        t->plain->read_message_max(0);
        run_dial(t->ioc, ws_client::dial(*t->plain, to));
    }
    // The token goes to the daemon alone: a listener of this host must be root's or this account's,
    // as the daemon that started this session runs as one of them. Checked once the upgrade is
    // answered: by then the listener has taken the connection as its own.
    t->with([&](auto& ws) {
        platform::require_trusted_listener(beast::get_lowest_layer(ws).socket().native_handle(), "the token",
                                           endpoint_.host + ":" + endpoint_.port);
    });
    transport_ = std::move(t);
}

void DaemonClient::authenticate() {
    json::Value auth = json::Value::object({{"type", json::Value::string("auth")},
                                            {"token", json::Value::string(endpoint_.token)},
                                            {"client_name", json::Value::string("velk")}});
    std::string text;
    wire::write(text, auth);
    transport_->with([&](auto& ws) {
        ws.text(true);
        ws.write(asio::buffer(text));
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        std::string reply = read_text(deadline);
        json::Value v = json::parse(reply);
        if (type_of(v) != "auth_result") continue;
        const auto* ok = v.find("success");
        if (!ok || ok->kind() != json::Kind::Bool || !ok->as_bool()) {
            const auto* msg = v.find("message");
            transport_.reset();
            throw std::runtime_error("velkd refused the token" + (msg && msg->kind() == json::Kind::String
                                                                      ? ": " + msg->as_string()
                                                                      : std::string()));
        }
        return;
    }
}

std::string DaemonClient::read_text(std::chrono::steady_clock::time_point deadline) {
    auto& t = *transport_;
    while (true) {
        t.buffer.clear();
        boost::system::error_code result;
        bool done = false;
        t.with([&](auto& ws) {
            ws.async_read(t.buffer, [&](boost::system::error_code ec, std::size_t) {
                result = ec;
                done = true;
            });
        });
        t.ioc.restart();
        auto left = deadline - std::chrono::steady_clock::now();
        t.ioc.run_for(left > std::chrono::steady_clock::duration::zero() ? left
                                                                         : std::chrono::steady_clock::duration::zero());
        if (!done) {
            transport_.reset();  // the read is still in flight: this connection cannot be reused
            throw std::runtime_error("timed out waiting for velkd");
        }
        if (result == beast::websocket::error::closed) {
            // The daemon says why in its close frame (a login refused for the failures before it).
            const std::string why = t.with([](auto& ws) {
                const auto& reason = ws.reason().reason;
                return std::string(reason.data(), reason.size());
            });
            transport_.reset();
            throw std::runtime_error("velkd closed the connection" + (why.empty() ? std::string() : ": " + why));
        }
        if (result) {
            transport_.reset();
            throw std::runtime_error("connection to velkd lost: " + result.message());
        }
        bool text = t.with([](auto& ws) { return ws.got_text(); });
        if (text) return beast::buffers_to_string(t.buffer.data());
    }
}

std::string DaemonClient::request(const std::string& message_json, const std::vector<std::string>& reply_types,
                                  std::chrono::milliseconds timeout,
                                  const std::function<bool(const std::string& reply)>& accept) {
    // The codec both checks the request and writes it in its canonical form.
    std::string text = wire::encode_client_message(wire::decode_client_message(message_json));
    if (!transport_) connect();
    transport_->with([&](auto& ws) {
        ws.text(true);
        ws.write(asio::buffer(text));
    });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::string reply = read_text(deadline);
        json::Value v = json::parse(reply);
        std::string type = type_of(v);
        if (type == "error") {
            const auto* msg = v.find("message");
            throw std::runtime_error(msg && msg->kind() == json::Kind::String ? msg->as_string() : reply);
        }
        for (const auto& want : reply_types) {
            if (type == want && (!accept || accept(reply))) {
                (void)wire::deserialize_server_message(reply);  // a reply this build cannot read is an error
                return reply;
            }
        }
    }
}

}  // namespace velk::tool
