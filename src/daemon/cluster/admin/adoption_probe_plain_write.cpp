// The adoption probe's writes over plain ws.
#include "daemon/cluster/admin/adoption_probe_ws_write.hpp"

namespace velk::cluster::admin::probe_detail {

template boost::asio::awaitable<void> BeastProbeSocket<ws_client::PlainWebSocket>::send_text(std::string, std::string);

}  // namespace velk::cluster::admin::probe_detail
