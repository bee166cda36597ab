// Accepting the peer WebSocket over TLS.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/transport/peer_tls_contexts.hpp"
#include "daemon/cluster/transport/peer_upgrade.hpp"
#include "daemon/cluster/transport/peer_ws_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {
using TlsWs = ws_client::TlsWebSocket;
}  // namespace

// Runs the server side of a peer link: TLS handshake, upgrade key check, then the WebSocket
// accept. The caller must have made sure that serves_tls holds, because `server` is dereferenced
// without a test.
asio::awaitable<std::shared_ptr<PeerSocket>> accept_tls(tcp::socket socket, Lasting<const PeerTls> tls) {
    // The dialler's chain is judged against the trust store as the handshake reads it.
    co_await peer_trust_loaded(tls);
    TlsWs ws(std::move(socket), *tls->contexts().server);
    try {
        // One 15-second deadline covers the handshake, the key check and the upgrade together; it
        // is not renewed between the steps. It is lifted only after the upgrade, when
        // set_peer_timeouts takes over.
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
        co_await ws.next_layer().next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
        // Carries the bytes the key check reads from the stream on to the accept, which could not
        // read them from there a second time.
        beast::flat_buffer head;
        co_await check_upgrade_key<ws_client::TlsStream>(ws.next_layer().next_layer(), head);
        co_await accept_tls_upgrade(ws, head);
        ws.next_layer().upgraded();
        beast::get_lowest_layer(ws).expires_never();
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
    set_peer_timeouts(ws, true);
    // The recorded set is empty because an accepted link does not consult it; the chain's
    // verification result decides `vouched`.
    auto far = far_certificate_of(ws.next_layer().next_layer().native_handle(), {}, false);
    auto peer = std::make_shared<WsPeerSocket<ws_client::TlsLayer>>(std::move(ws), true);
    if (far) peer->set_far_certificate(std::move(*far));
    co_return peer;
}

}  // namespace velk::cluster::detail
