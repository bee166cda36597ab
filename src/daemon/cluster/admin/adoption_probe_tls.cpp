// The adoption probe over TLS: the remote must prove who it is, by the system's trust store (or
// SSL_CERT_FILE) or by the very certificate whose fingerprint the user confirmed.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/admin/adoption_probe_ws.hpp"
#include "util/certificate_fingerprint.hpp"

namespace velk::cluster::admin::probe_detail {

namespace asio = boost::asio;

asio::awaitable<ProbeOutcome> probe_over_tls(std::shared_ptr<AdminNeeds> state, ProbeInput in, std::string pinned) {
    const std::string host_header = in.remote_ip + ":" + std::to_string(in.remote_port);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ws_client::TlsWebSocket ws(co_await asio::this_coro::executor, ctx);
    try {
        co_await ws_client::dial(ws, probe_dial(in, pinned));
    } catch (const std::exception& e) {
        const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
        std::string cause = sys ? sys->code().message() : std::string(e.what());
        // The remote certificate's fingerprint, told when it is not trusted so that the user can
        // compare and confirm it.
        if (const auto* refused = dynamic_cast<const ws_client::CertificateRefused*>(&e);
            refused && refused->fingerprint.size() == 64)
            cause += " (the remote's certificate has the SHA-256 fingerprint " +
                     fingerprint_text(refused->fingerprint) + ")";
        co_return "failed to connect to remote daemon at ws://" + host_header + "/ws or wss://" + host_header +
            "/ws: " + cause;
    }
    require_daemon_listener(ws, in);
    const auto presented = ws_client::far_certificate_sha256(ws.next_layer().next_layer());
    BeastProbeSocket<ws_client::TlsWebSocket> socket(ws);
    auto success = co_await converse(socket, std::move(state), in);
    success.tls = true;
    success.pinned = std::move(pinned);
    success.presented = presented.value_or("");
    co_return success;
}

}  // namespace velk::cluster::admin::probe_detail
