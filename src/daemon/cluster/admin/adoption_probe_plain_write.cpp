// The adoption probe's writes over plain ws.
#include "daemon/cluster/admin/adoption_probe_ws_write.hpp"

namespace velk::cluster::admin::probe_detail {

using PlainWs = boost::beast::websocket::stream<boost::beast::tcp_stream>;

template boost::asio::awaitable<void> BeastProbeSocket<PlainWs>::send_text(std::string, std::string);

}  // namespace velk::cluster::admin::probe_detail
