#include "daemon/cluster/admin/adoption_probe.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>
#include <chrono>
#include <set>

#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "util/sha256.hpp"
#include "wire/messages.hpp"

namespace velk::cluster::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 10s;
constexpr auto kSendLimit = 10s;
constexpr auto kAuthLimit = 30s;
constexpr auto kReplyLimit = 50s;
constexpr std::uint16_t kDefaultRemotePeerPort = 9179;

struct Failure {
    std::string message;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string bare_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Outcome of one frame read within the time left.
enum class Read { text, closed, timed_out, error };

template <typename Ws>
asio::awaitable<std::pair<Read, std::string>> read_frame(Ws& ws, std::chrono::steady_clock::time_point deadline) {
    beast::flat_buffer buffer;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::pair{Read::timed_out, std::string()};
    beast::get_lowest_layer(ws).expires_after(left);
    boost::system::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return std::pair{Read::timed_out, std::string()};
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return std::pair{Read::closed, std::string()};
    if (ec) co_return std::pair{Read::error, ec.message()};
    if (!ws.got_text()) co_return std::pair{Read::text, std::string()};
    co_return std::pair{Read::text, beast::buffers_to_string(buffer.data())};
}

template <typename Ws>
asio::awaitable<void> send(Ws& ws, const wire::ClientMessage& message, const std::string& prefix) {
    std::string text = wire::serialize_client_message(message);
    beast::get_lowest_layer(ws).expires_after(kSendLimit);
    boost::system::error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw Failure{prefix + ec.message()};
}

std::optional<wire::ServerMessage> decode(const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        return wire::deserialize_server_message(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <typename Ws>
asio::awaitable<ProbeSuccess> converse(Ws& ws, std::shared_ptr<DaemonState> state, const ProbeInput& in) {
    const std::string remote = in.remote_ip + ":" + std::to_string(in.remote_port);
    // Authentication.
    cm::Auth auth;
    auth.token = in.auth_credential;
    auth.prefer_leader = false;
    co_await send(ws, wire::ClientMessage(std::move(auth)), "failed to send auth: ");
    std::optional<std::string> remote_token;
    {
        const auto deadline = std::chrono::steady_clock::now() + kAuthLimit;
        for (;;) {
            auto [kind, text] = co_await read_frame(ws, deadline);
            if (kind == Read::closed) throw Failure{"connection closed before auth result"};
            if (kind == Read::timed_out) throw Failure{"timed out waiting for auth result"};
            if (kind == Read::error) throw Failure{"websocket error: " + text};
            if (text.empty()) continue;
            wire::ServerMessage message;
            try {
                message = wire::deserialize_server_message(text);
            } catch (const std::exception& e) {
                throw Failure{std::string("invalid server message: ") + e.what()};
            }
            const auto* result = message.template get_if<sm::AuthResult>();
            if (!result) continue;
            if (!result->success) throw Failure{"authentication failed: " + result->message.value_or("unknown")};
            remote_token = result->cluster_token;
            break;
        }
    }
    // The remote's peer port.
    std::uint16_t remote_peer_port = kDefaultRemotePeerPort;
    co_await send(ws, wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig), "failed to send GetClusterConfig: ");
    {
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        for (;;) {
            auto [kind, text] = co_await read_frame(ws, deadline);
            if (kind != Read::text) break;
            auto message = decode(text);
            if (!message) continue;
            if (const auto* config = message->template get_if<sm::ClusterConfig>()) {
                remote_peer_port = config->peer_port;
                break;
            }
        }
    }
    // Whether the remote is linked to a cluster of its own.
    co_await send(ws, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus), "failed to send ClusterStatus: ");
    {
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        std::optional<wire::ServerMessage> reply;
        std::string error;
        for (;;) {
            auto [kind, text] = co_await read_frame(ws, deadline);
            if (kind == Read::timed_out) {
                log::warn(kAdminTarget, "adoption probe timed out - continuing with adoption", {{"remote", remote}});
                break;
            }
            if (kind == Read::closed) {
                error = "connection closed before ClusterStatus response";
                break;
            }
            if (kind == Read::error) {
                error = "websocket error: " + text;
                break;
            }
            if ((reply = decode(text))) break;
        }
        if (!error.empty()) log::warn(kAdminTarget, "adoption probe failed - continuing with adoption", {{"error", error}});
        if (reply) {
            const auto* status = reply->template get_if<sm::ClusterStatus>();
            if (!status) {
                log::debug(kAdminTarget, "adoption probe: got unexpected response from remote, continuing");
            } else {
                std::size_t connected = 0;
                bool shared_member = false;
                const std::set<std::string> ours(in.our_peers.begin(), in.our_peers.end());
                for (const auto& peer : status->cluster.peers) {
                    if (!peer.connected) continue;
                    ++connected;
                    if (ours.contains(peer.peer_address)) shared_member = true;
                }
                if (connected > 0 && !shared_member)
                    throw Failure{"Remote node is in an active cluster with " + std::to_string(connected) +
                                  " connected peer(s) that are not members of this cluster. Remove them from their "
                                  "cluster first."};
            }
        }
    }
    // The token both daemons are to share.
    auto config = state->config->get();
    const std::string configured = config->cluster ? config->cluster->cluster_token : std::string();
    std::string shared;
    if (running_node(*state)) {
        shared = configured;
    } else {
        if (in.cluster_token && !in.cluster_token->empty())
            shared = *in.cluster_token;
        else if (!configured.empty())
            shared = configured;
        else if (remote_token && !remote_token->empty())
            shared = *remote_token;
    }
    if (shared.empty()) shared = Uuid::new_v4().to_string();
    // The peer list for the remote.
    const std::uint16_t own_peer_port = config->cluster ? config->cluster->peer_port : kDefaultRemotePeerPort;
    std::vector<std::string> peers;
    if (!in.advertise_address.empty()) peers.push_back(address_host(in.advertise_address) + ":" + std::to_string(own_peer_port));
    for (const auto& p : in.our_peers)
        if (std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(p);
    std::erase_if(peers, [&](const std::string& p) { return address_host(p) == in.remote_ip; });
    cm::InitCluster init;
    init.cluster_token = shared;
    init.peers = std::move(peers);
    init.restart = !running_node(*state);
    init.display_name = in.display_name;
    if (in.remote_ip != "::1" && in.remote_ip != "127.0.0.1" && in.remote_ip != "localhost")
        init.advertise_address = in.remote_ip + ":" + std::to_string(remote_peer_port);
    co_await send(ws, wire::ClientMessage(std::move(init)), "failed to send InitCluster: ");
    {
        const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
        for (;;) {
            auto [kind, text] = co_await read_frame(ws, deadline);
            if (kind != Read::text) break;
            auto message = decode(text);
            if (!message) continue;
            if (const auto* ack = message->template get_if<sm::ClusterActionAck>(); ack && ack->ok) break;
        }
    }
    co_return ProbeSuccess{remote_peer_port, shared};
}

// "AB:CD:…", the spelling certificate tools print.
std::string display_fingerprint(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

std::string certificate_fingerprint(X509* cert) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size <= 0) return {};
    std::string hex = sha256_hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    return hex;
}

asio::awaitable<tcp::resolver::results_type> resolve(const std::string& host, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    co_return co_await resolver.async_resolve(bare_host(host), std::to_string(port), asio::use_awaitable);
}

}  // namespace

std::string normalize_fingerprint(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ':' || c == ' ') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out.size() == 64 ? out : std::string();
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(bare_host(host), ec);
    return !ec && address.is_loopback();
}

asio::awaitable<ProbeOutcome> adoption_probe(std::shared_ptr<DaemonState> state, ProbeInput in) {
    auto ex = co_await asio::this_coro::executor;
    const std::string port = std::to_string(in.remote_port);
    const std::string ws_url = "ws://" + in.remote_ip + ":" + port + "/ws";
    const std::string wss_url = "wss://" + in.remote_ip + ":" + port + "/ws";
    const std::string host_header = in.remote_ip + ":" + port;
    std::string pinned;
    if (in.tls_fingerprint) {
        pinned = normalize_fingerprint(*in.tls_fingerprint);
        if (pinned.empty()) co_return "invalid certificate fingerprint: expected 64 hexadecimal digits (SHA-256)";
    }
    try {
        if (in.allow_plain_ws || is_loopback_host(in.remote_ip)) {
            bool connected = false;
            PlainWs ws(ex);
            try {
                auto endpoints = co_await resolve(in.remote_ip, in.remote_port);
                beast::get_lowest_layer(ws).expires_after(kConnectLimit);
                co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
                co_await ws.async_handshake(host_header, "/ws", asio::use_awaitable);
                connected = true;
            } catch (const std::exception&) {
            }
            if (connected) co_return co_await converse(ws, state, in);
        }
        // Over TLS the remote must prove who it is: the system's trust store (or SSL_CERT_FILE),
        // or the very certificate whose fingerprint the user confirmed.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_default_verify_paths();
        ctx.set_verify_mode(asio::ssl::verify_peer);
        TlsWs ws(ex, ctx);
        // The remote certificate's fingerprint, told back when it is not trusted so that the user
        // can compare and confirm it.
        struct Seen {
            std::string fingerprint;
            bool rejected = false;
        };
        auto seen = std::make_shared<Seen>();
        const std::string host = bare_host(in.remote_ip);
        try {
            auto endpoints = co_await resolve(in.remote_ip, in.remote_port);
            beast::get_lowest_layer(ws).expires_after(kConnectLimit);
            co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
            boost::system::error_code ip_ec;
            asio::ip::make_address(host, ip_ec);
            if (ip_ec) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
            ws.next_layer().set_verify_callback(
                [seen, pinned, by_name = asio::ssl::host_name_verification(host)](
                    bool preverified, asio::ssl::verify_context& vc) mutable {
                    X509_STORE_CTX* store = vc.native_handle();
                    const int depth = X509_STORE_CTX_get_error_depth(store);
                    if (depth == 0)
                        if (X509* cert = X509_STORE_CTX_get_current_cert(store))
                            seen->fingerprint = certificate_fingerprint(cert);
                    bool ok = false;
                    if (pinned.empty())
                        ok = by_name(preverified, vc);
                    else  // pinned: the chain above the server's own certificate is not looked at
                        ok = depth > 0 || (!seen->fingerprint.empty() && seen->fingerprint == pinned);
                    if (!ok) seen->rejected = true;
                    return ok;
                });
            co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
            co_await ws.async_handshake(host_header, "/ws", asio::use_awaitable);
        } catch (const std::exception& e) {
            const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
            std::string cause = sys ? sys->code().message() : std::string(e.what());
            if (seen->rejected && seen->fingerprint.size() == 64)
                cause += " (the remote's certificate has the SHA-256 fingerprint " +
                         display_fingerprint(seen->fingerprint) + ")";
            co_return "failed to connect to remote daemon at " + ws_url + " or " + wss_url + ": " + cause;
        }
        co_return co_await converse(ws, state, in);
    } catch (const Failure& f) {
        co_return f.message;
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

}  // namespace velk::cluster::admin
