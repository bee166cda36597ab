// The WebSocket client connection over plain TCP.

#include "daemon/net/ws_socket.hpp"

namespace velk::net {

// The executor is fetched before the spawn call because the stream is moved into the task among
// that call's arguments, whose order of evaluation is not fixed. The task then owns stream,
// request, ticket and early bytes.
void spawn_ws_connection(TaskScope& tasks, PlainStream stream,
                         boost::beast::http::request<boost::beast::http::string_body> req,
                         boost::asio::ip::tcp::endpoint peer, ServeClient serve,
                         std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth, std::string early) {
    auto ex = stream.get_executor();
    tasks.spawn(ex,
                ws_detail::ws_upgrade_task<PlainStream>(std::move(stream), std::move(req), peer, std::move(serve),
                                                        std::move(pre_auth), std::move(early)),
                TaskScope::Work::request);
}

}  // namespace velk::net
