// The adoption probe's reads over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/admin/adoption_probe_ws_read.hpp"

namespace velk::cluster::admin::probe_detail {

template boost::asio::awaitable<std::pair<Read, std::string>> BeastProbeSocket<ws_client::TlsWebSocket>::read_frame(
    std::chrono::steady_clock::time_point);

}  // namespace velk::cluster::admin::probe_detail
