#include "tools/velk/daemon_socket_impl.hpp"

namespace velk::tool {

std::unique_ptr<DaemonSocket> open_plain_socket(const std::string& host, const std::string& port) {
    using Socket = WsDaemonSocket<boost::beast::websocket::stream<boost::beast::tcp_stream>>;
    try {
        auto s = std::make_unique<Socket>();
        boost::asio::ip::tcp::resolver resolver(s->ioc);
        boost::beast::get_lowest_layer(s->ws).connect(resolver.resolve(host, port));
        s->ws.read_message_max(0);
        s->ws.handshake(host + ":" + port, "/ws");
        return s;
    } catch (const boost::system::system_error& e) {
        throw SocketOpenError(e.code().message());
    }
}

}  // namespace velk::tool
