// Answering a peer's WebSocket upgrade over TLS. Beast's accept over the TLS stream is most of what
// accepting a TLS peer instantiates, so it is compiled apart from the handshake and the key's check.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/transport/peer_upgrade.hpp"

namespace velk::cluster::detail {

boost::asio::awaitable<void> accept_tls_upgrade(Lasting<ws_client::TlsWebSocket> ws,
                                                Lasting<const boost::beast::flat_buffer> head) {
    co_await ws->async_accept(head->data(), boost::asio::use_awaitable);
}

}  // namespace velk::cluster::detail
