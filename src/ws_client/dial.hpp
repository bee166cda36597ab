#pragma once
// Dialling a server as a client: the name looked up, the connection made, over TLS the handshake
// with the server's certificate checked, then the WebSocket upgrade. The one client dial of the
// daemon (peer links, adoption, discovery) and the velk tool. Beast: only transport files
// include this.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "util/awaitable.hpp"
#include "ws_client/close_code_guard.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace velk::ws_client {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// What the WebSocket streams of both ends run over.
using TlsLayer = CloseCodeGuard<TlsStream>;
using PlainLayer = CloseCodeGuard<boost::beast::tcp_stream>;
using TlsWebSocket = boost::beast::websocket::stream<TlsLayer>;
using PlainWebSocket = boost::beast::websocket::stream<PlainLayer>;

struct Dial {
    Dial(std::string host, std::string port, std::string host_header = {}, std::string path = {})
        : host(std::move(host)), port(std::move(port)), host_header(std::move(host_header)), path(std::move(path)) {}

    std::string host;  // a name or an address (without brackets)
    std::string port;
    std::string host_header;  // the upgrade's Host
    std::string path;         // the upgrade's target
    // Bounds the lookup, connecting and the handshakes together; no bound when empty.
    std::optional<std::chrono::steady_clock::duration> limit;
    // Runs on each socket opened for a connect, before it connects: for options the handshake
    // already tells the far end (the receive window).
    std::function<void(boost::asio::ip::tcp::socket&)> before_connect;
    // Runs on the connected socket before anything is sent on it.
    std::function<void(boost::asio::ip::tcp::socket&)> on_connected;

    // Over TLS the server's certificate must verify against the trust of the context the stream
    // was made with and be issued for `host` (its DNS name, or its address for an IP)...
    // ...unless this names the SHA-256 of the server's own certificate (64 lower-case hex): that
    // certificate is then trusted alone, whoever issued it.
    std::string pinned_sha256;
    // Otherwise a server certificate whose SHA-256 is one of these is trusted too, whoever issued
    // it and whatever it names; any other must verify as above, unless `authority` is false.
    std::set<std::string> trusted_sha256;
    bool authority = true;
    // A server certificate whose SHA-256 is one of these is refused, whoever vouches for it.
    std::set<std::string> refused_sha256;
    // Nothing is checked: only for a probe that sends nothing secret and trusts nothing it reads.
    bool unchecked = false;
};

// The TLS handshake failed; code() is its error (beast::error::timeout when the limit ran out).
struct TlsHandshakeFailed : boost::system::system_error {
    using boost::system::system_error::system_error;
};
// It failed because the server's certificate was refused.
struct CertificateRefused : TlsHandshakeFailed {
    CertificateRefused(boost::system::error_code ec, std::string why, std::string sha256)
        : TlsHandshakeFailed(ec), reason(std::move(why)), fingerprint(std::move(sha256)) {}
    std::string reason;       // e.g. "self-signed certificate", "the certificate is not issued for <host>"
    std::string fingerprint;  // the server certificate's SHA-256 (64 lower-case hex), empty if none was seen
};
// Anything else (lookup, connect, upgrade) throws boost::system::system_error as Asio does.

// The WebSocket dials. The limit, when set, ends with the upgrade: from then on the caller's
// own timeouts hold.
boost::asio::awaitable<void> dial(Lasting<PlainWebSocket> ws, Dial to);
boost::asio::awaitable<void> dial(Lasting<TlsWebSocket> ws, Dial to);

// The SHA-256 (64 lower-case hex) of the certificate the far end of a finished handshake presented.
std::optional<std::string> far_certificate_sha256(TlsStream& stream);

// The TLS half alone, for a plain HTTPS request; the limit keeps running over that request.
boost::asio::awaitable<void> connect_tls(Lasting<TlsStream> stream, Dial to);

}  // namespace velk::ws_client
