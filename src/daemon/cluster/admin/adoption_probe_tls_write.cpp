// The adoption probe's writes over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/admin/adoption_probe_ws_write.hpp"

namespace velk::cluster::admin::probe_detail {

using TlsWs = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

// Compiles the write for a WebSocket over TLS over TCP, spelled out layer by layer; the send limit
// is set on the TCP layer at the bottom.
template boost::asio::awaitable<void> BeastProbeSocket<TlsWs>::send_text(std::string, std::string);

}  // namespace velk::cluster::admin::probe_detail
