// The adoption probe's reads over plain ws.
#include "daemon/cluster/admin/adoption_probe_ws_read.hpp"

namespace velk::cluster::admin::probe_detail {

template boost::asio::awaitable<std::pair<Read, std::string>> BeastProbeSocket<ws_client::PlainWebSocket>::read_frame(
    std::chrono::steady_clock::time_point);

}  // namespace velk::cluster::admin::probe_detail
