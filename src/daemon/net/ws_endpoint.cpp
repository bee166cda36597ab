// The /ws route. The WebSocket itself lives in ws_plain.cpp and ws_tls.cpp (one stream type each).
#include "daemon/net/ws_endpoint.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/net/address_text.hpp"
#include "daemon/net/ws_spawn.hpp"
#include "daemon/net/ws_upgrade_key.hpp"

namespace velk::net {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

UpgradeHandler make_ws_handler(ServeClient serve, std::shared_ptr<const std::atomic<bool>> draining) {
    return [serve = std::move(serve), draining](
               HttpRequest request,
               Lasting<std::unique_ptr<UpgradeStream>> upgrade) -> asio::awaitable<std::optional<HttpResponse>> {
        if (!websocket::is_upgrade((*upgrade)->request))
            co_return HttpResponse::text(400, "Bad Request: expected a WebSocket upgrade");
        if (!valid_websocket_key((*upgrade)->request[boost::beast::http::field::sec_websocket_key]))
            co_return HttpResponse::text(400, std::string(kBadWebSocketKey));
        if (draining->load()) {
            log::info(log_target::server_ws, "rejecting new connection - daemon is draining",
                      {{"peer", net::endpoint_text(request.peer)}});
            co_return HttpResponse::empty(503);
        }
        auto owned = std::move(*upgrade);
        auto peer = request.peer;
        // A client may send its first frames without waiting for the 101: they were read with the
        // request and go on to the WebSocket.
        std::string early = boost::beast::buffers_to_string(owned->buffer.data());
        auto& tasks = *owned->tasks;
        std::visit(
            [&](auto& stream) {
                spawn_ws_connection(tasks, std::move(stream), std::move(owned->request), peer, serve,
                                    std::move(owned->pre_auth), std::move(early));
            },
            owned->stream);
        co_return std::nullopt;
    };
}

}  // namespace velk::net
