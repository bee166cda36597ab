// The adoption probe over TLS: the remote must prove who it is, by the system's trust store (or
// SSL_CERT_FILE) or by the very certificate whose fingerprint the user confirmed.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cctype>

#include "daemon/cluster/admin/adoption_probe_ws.hpp"
#include "util/sha256.hpp"

namespace velk::cluster::admin::probe_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using TlsWs = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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

}  // namespace

asio::awaitable<ProbeOutcome> probe_over_tls(std::shared_ptr<DaemonState> state, const ProbeInput& in, std::string pinned) {
    const std::string port = std::to_string(in.remote_port);
    const std::string host_header = in.remote_ip + ":" + port;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    TlsWs ws(co_await asio::this_coro::executor, ctx);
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
            [seen, pinned, by_name = asio::ssl::host_name_verification(host)](bool preverified,
                                                                              asio::ssl::verify_context& vc) mutable {
                X509_STORE_CTX* store = vc.native_handle();
                const int depth = X509_STORE_CTX_get_error_depth(store);
                if (depth == 0)
                    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) seen->fingerprint = certificate_fingerprint(cert);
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
            cause += " (the remote's certificate has the SHA-256 fingerprint " + display_fingerprint(seen->fingerprint) + ")";
        co_return "failed to connect to remote daemon at ws://" + host_header + "/ws or wss://" + host_header + "/ws: " + cause;
    }
    BeastProbeSocket<TlsWs> socket(ws);
    co_return co_await converse(socket, std::move(state), in);
}

}  // namespace velk::cluster::admin::probe_detail
