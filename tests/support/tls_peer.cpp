#include "support/tls_peer.hpp"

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

#include "support/peer_frames.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace pm = wire::peer_message;
using Ws = beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>;

namespace {

void set_read_limit(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    const auto ms = std::max<long>(1, static_cast<long>(limit.count()));
    timeval t{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
}

}  // namespace

struct TlsPeerLink::Impl {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_client};
    std::unique_ptr<Ws> ws;
    bool ended = false;
};

TlsPeerLink::TlsPeerLink(const std::string& host, int port, const std::optional<SelfSignedCert>& cert)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx.set_verify_mode(asio::ssl::verify_none);
    if (cert) {
        impl_->ctx.use_certificate_chain(asio::buffer(cert->cert_pem));
        impl_->ctx.use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    impl_->ws = std::make_unique<Ws>(impl_->io, impl_->ctx);
    auto& ws = *impl_->ws;
    asio::ip::tcp::resolver resolver(impl_->io);
    asio::connect(beast::get_lowest_layer(ws), resolver.resolve(host, std::to_string(port)));
    set_read_limit(beast::get_lowest_layer(ws), std::chrono::seconds(30));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.handshake(host + ":" + std::to_string(port), "/peer");
}

TlsPeerLink::~TlsPeerLink() = default;

void TlsPeerLink::send(const wire::PeerMessage& message) {
    impl_->ws->write(asio::buffer(wire::serialize_peer_message(message)));
}

std::optional<pm::PeerHelloAck> TlsPeerLink::hello(const Uuid& id, const std::string& token) {
    try {
        send(wire::PeerMessage(pm::PeerHello{id, token, {}}));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto message = next(std::chrono::seconds(20));
    if (!message) return std::nullopt;
    if (const auto* ack = message->get_if<pm::PeerHelloAck>()) return *ack;
    return std::nullopt;
}

std::optional<wire::PeerMessage> TlsPeerLink::next(std::chrono::milliseconds limit) {
    if (impl_->ended) return std::nullopt;
    auto& ws = *impl_->ws;
    set_read_limit(beast::get_lowest_layer(ws), limit);
    try {
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            if (!ws.got_text()) continue;
            return decode_peer_strictly(beast::buffers_to_string(buffer.data()));
        }
    } catch (const boost::system::system_error& e) {
        // A read that timed out leaves the link as it was; any other end is its end.
        if (e.code() != asio::error::would_block && e.code() != asio::error::try_again) impl_->ended = true;
        return std::nullopt;
    }
}

std::vector<wire::PeerMessage> TlsPeerLink::read_for(std::chrono::milliseconds limit) {
    std::vector<wire::PeerMessage> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!impl_->ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (auto message = next(left)) out.push_back(std::move(*message));
    }
    return out;
}

struct TlsPeerListener::Impl {
    asio::io_context io;
    asio::ssl::context ctx{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor{io};
    std::atomic<bool> stopping{false};
};

TlsPeerListener::TlsPeerListener(const std::string& host, int port, const SelfSignedCert& cert)
    : impl_(std::make_unique<Impl>()) {
    impl_->ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    impl_->ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    const asio::ip::tcp::endpoint at(asio::ip::make_address(host), static_cast<unsigned short>(port));
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    thread_ = std::thread([this] { serve(); });
}

TlsPeerListener::~TlsPeerListener() {
    impl_->stopping = true;
    // Wakes the accept that waits on another thread.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
}

std::vector<std::string> TlsPeerListener::first_frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

void TlsPeerListener::serve() {
    while (!impl_->stopping) {
        asio::ip::tcp::socket socket(impl_->io);
        boost::system::error_code ec;
        impl_->acceptor.accept(socket, ec);
        if (ec || impl_->stopping) return;
        ++connections_;
        try {
            set_read_limit(socket, std::chrono::seconds(10));
            Ws ws(std::move(socket), impl_->ctx);
            ws.next_layer().handshake(asio::ssl::stream_base::server);
            ++handshakes_;
            ws.accept();
            beast::flat_buffer buffer;
            ws.read(buffer);
            std::lock_guard lock(mutex_);
            frames_.push_back(beast::buffers_to_string(buffer.data()));
        } catch (const std::exception&) {
        }
    }
}

}  // namespace velk::test
