// The adoption probe over plain ws, for a remote on this machine (or when the user chose it).
#include "daemon/cluster/admin/adoption_probe_ws.hpp"

namespace velk::cluster::admin::probe_detail {

boost::asio::awaitable<std::optional<ProbeSuccess>> probe_over_plain(std::shared_ptr<DaemonState> state, const ProbeInput& in) {
    namespace beast = boost::beast;
    using PlainWs = beast::websocket::stream<beast::tcp_stream>;
    PlainWs ws(co_await boost::asio::this_coro::executor);
    try {
        auto endpoints = co_await resolve(in.remote_ip, in.remote_port);
        beast::get_lowest_layer(ws).expires_after(kConnectLimit);
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, boost::asio::use_awaitable);
        co_await ws.async_handshake(in.remote_ip + ":" + std::to_string(in.remote_port), "/ws", boost::asio::use_awaitable);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    BeastProbeSocket<PlainWs> socket(ws);
    co_return co_await converse(socket, std::move(state), in);
}

}  // namespace velk::cluster::admin::probe_detail
