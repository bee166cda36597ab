#include "support/tls_ws_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <stdexcept>

#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct TlsWsClient::Impl {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws{io, ctx};
};

TlsWsClient::TlsWsClient(int port, const std::string& root_pem, const std::string& token, const std::string& host)
    : impl_(std::make_unique<Impl>()) {
    auto& ws = impl_->ws;
    impl_->ctx.add_certificate_authority(asio::buffer(root_pem));
    impl_->ctx.set_verify_mode(asio::ssl::verify_peer);
    asio::ip::tcp::resolver resolver(impl_->io);
    asio::connect(beast::get_lowest_layer(ws), resolver.resolve(host, std::to_string(port)));
    timeval limit{30, 0};
    ::setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake(host + ":" + std::to_string(port), "/ws");
    wire::client_message::Auth auth;
    auth.token = token;
    auth.client_name = "tls-test";
    send(auth);
    const auto result = next<wire::server_message::AuthResult>();
    if (!result) throw std::runtime_error("no auth_result");
    if (!result->success) throw std::runtime_error("not let in with the token given");
}

TlsWsClient::~TlsWsClient() = default;

void TlsWsClient::send(const wire::ClientMessage& message) {
    impl_->ws.write(asio::buffer(wire::serialize_client_message(message)));
}

std::optional<wire::ServerMessage> TlsWsClient::next_of_kind(wire::ServerMessage::Kind kind) {
    try {
        for (;;) {
            beast::flat_buffer buffer;
            impl_->ws.read(buffer);
            if (!impl_->ws.got_text()) continue;
            auto message = decode_strictly(beast::buffers_to_string(buffer.data()));
            if (message && message->kind() == kind) return message;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velk::test
