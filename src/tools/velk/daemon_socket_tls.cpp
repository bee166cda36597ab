#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tools/velk/daemon_socket_impl.hpp"

namespace velk::tool {

namespace {

// The context outlives the stream that uses it.
struct TlsContext {
    boost::asio::ssl::context ssl{boost::asio::ssl::context::tls_client};
};

struct TlsSocket : TlsContext,
                   WsDaemonSocket<boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>> {
    TlsSocket() : WsDaemonSocket(TlsContext::ssl) {}
};

}  // namespace

std::unique_ptr<DaemonSocket> open_tls_socket(const std::string& host, const std::string& port) {
    try {
        auto s = std::make_unique<TlsSocket>();
        s->ssl.set_verify_mode(boost::asio::ssl::verify_none);
        boost::asio::ip::tcp::resolver resolver(s->ioc);
        boost::beast::get_lowest_layer(s->ws).connect(resolver.resolve(host, port));
        SSL_set_tlsext_host_name(s->ws.next_layer().native_handle(), host.c_str());
        s->ws.next_layer().handshake(boost::asio::ssl::stream_base::client);
        s->ws.read_message_max(0);
        s->ws.handshake(host + ":" + port, "/ws");
        return s;
    } catch (const boost::system::system_error& e) {
        throw SocketOpenError(e.code().message());
    }
}

}  // namespace velk::tool
