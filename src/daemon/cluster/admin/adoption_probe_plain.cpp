// The adoption probe over plain ws, for a remote on this machine (or when the user chose it).
#include "daemon/cluster/admin/adoption_probe_ws.hpp"

namespace velk::cluster::admin::probe_detail {

boost::asio::awaitable<std::optional<ProbeSuccess>> probe_over_plain(std::shared_ptr<AdminNeeds> state, ProbeInput in) {
    ws_client::PlainWebSocket ws(co_await boost::asio::this_coro::executor);
    try {
        co_await ws_client::dial(ws, probe_dial(in));
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    require_daemon_listener(ws, in);
    BeastProbeSocket<ws_client::PlainWebSocket> socket(ws);
    co_return co_await converse(socket, std::move(state), in);
}

}  // namespace velk::cluster::admin::probe_detail
