#include "daemon/cluster/peer_socket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/core/log.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "velk_daemon::cluster::transport";

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

// TCP_NODELAY and a 30 s / 10 s keepalive; a failure is only worth a debug line.
void configure_peer_socket(tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) log::debug(kTarget, "failed to set TCP_NODELAY on peer socket", {{"error", ec.message()}});
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
        const int fd = socket.native_handle();
        int idle = 30, interval = 10;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0)
            ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (ec) log::debug(kTarget, "failed to set TCP keepalive on peer socket", {{"error", ec.message()}});
}

class WsPeerSocket final : public PeerSocket, public std::enable_shared_from_this<WsPeerSocket> {
public:
    explicit WsPeerSocket(websocket::stream<beast::tcp_stream> ws) : ws_(std::move(ws)) {
        boost::system::error_code ec;
        auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
        if (!ec) {
            remote_ = endpoint_text(ep);
            ip_ = ep.address().to_string();
        }
        ws_.read_message_max(kPeerMessageLimit);
        ws_.auto_fragment(false);
    }

    asio::awaitable<std::optional<PeerFrame>> read() override {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
            ec == asio::error::operation_aborted || ec == beast::error::timeout)
            co_return std::nullopt;
        if (ec) throw boost::system::system_error(ec);
        PeerFrame frame;
        frame.binary = ws_.got_binary();
        frame.data = beast::buffers_to_string(buffer.data());
        co_return frame;
    }

    asio::awaitable<void> write(PeerFrame frame) override {
        ws_.binary(frame.binary);
        co_await ws_.async_write(asio::buffer(frame.data), asio::use_awaitable);
    }

    void close() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()]() {
            boost::system::error_code ec;
            beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
            beast::get_lowest_layer(self->ws_).socket().close(ec);
        });
    }

    const std::string& remote_text() const override { return remote_; }
    std::string remote_ip() const override { return ip_; }
    asio::any_io_executor executor() const override { return const_cast<WsPeerSocket*>(this)->ws_.get_executor(); }

private:
    websocket::stream<beast::tcp_stream> ws_;
    std::string remote_;
    std::string ip_;
};

void set_peer_timeouts(websocket::stream<beast::tcp_stream>& ws, bool server) {
    auto opt = websocket::stream_base::timeout::suggested(server ? beast::role_type::server : beast::role_type::client);
    // Keep-alive pings every 15 s; a link silent for longer than 30 s is dead.
    opt.idle_timeout = std::chrono::seconds(30);
    opt.keep_alive_pings = true;
    ws.set_option(opt);
}

}  // namespace

asio::awaitable<std::shared_ptr<PeerSocket>> dial_peer(asio::any_io_executor executor, const std::string& addr) {
    const std::string url = "ws://" + addr + "/peer";
    const auto colon = addr.rfind(':');
    if (colon == std::string::npos) throw Error("connecting to peer at " + url + ": missing port");
    std::string host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = addr.substr(colon + 1);
    auto strand = asio::make_strand(executor);
    websocket::stream<beast::tcp_stream> ws(strand);
    try {
        tcp::resolver resolver(strand);
        auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
        if (results.empty()) throw Error("could not resolve to any address");
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(20));
        co_await beast::get_lowest_layer(ws).async_connect(results, asio::use_awaitable);
        configure_peer_socket(beast::get_lowest_layer(ws).socket());
        const std::string host_header = host + ":" + port;
        co_await ws.async_handshake(host_header, "/peer", asio::use_awaitable);
        beast::get_lowest_layer(ws).expires_never();
    } catch (const Error& e) {
        throw Error("connecting to peer at " + url + ": " + e.message());
    } catch (const boost::system::system_error& e) {
        throw Error("connecting to peer at " + url + ": " + e.code().message());
    } catch (const std::exception& e) {
        throw Error("connecting to peer at " + url + ": " + e.what());
    }
    set_peer_timeouts(ws, false);
    co_return std::make_shared<WsPeerSocket>(std::move(ws));
}

class PeerListener {
public:
    explicit PeerListener(tcp::acceptor acceptor) : acceptor(std::move(acceptor)) {}
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
};

namespace {

asio::awaitable<void> serve_connection(tcp::socket socket, PeerServe serve) {
    configure_peer_socket(socket);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    std::string remote;
    try {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
        co_await ws.async_accept(asio::use_awaitable);
        beast::get_lowest_layer(ws).expires_never();
    } catch (const std::exception& e) {
        log::debug(kTarget, "peer websocket upgrade failed", {{"error", e.what()}});
        co_return;
    }
    set_peer_timeouts(ws, true);
    std::shared_ptr<PeerSocket> peer = std::make_shared<WsPeerSocket>(std::move(ws));
    co_await serve(std::move(peer));
}

asio::awaitable<void> accept_loop(std::shared_ptr<PeerListener> listener, PeerServe serve) {
    for (;;) {
        auto strand = asio::make_strand(listener->acceptor.get_executor());
        tcp::socket socket(strand);
        boost::system::error_code ec;
        co_await listener->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !listener->acceptor.is_open()) co_return;
        if (ec) {
            log::warn(kTarget, "peer accept failed", {{"error", ec.message()}});
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), serve), asio::detached);
    }
}

}  // namespace

std::shared_ptr<PeerListener> start_peer_listener(asio::any_io_executor executor, const std::string& host,
                                                  std::uint16_t port, PeerServe serve) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) throw Error("invalid peer bind address " + host + ": " + ec.message());
    tcp::endpoint ep(address, port);
    tcp::acceptor acceptor(executor);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep, ec);
    if (ec) throw Error("failed to bind peer port " + endpoint_text(ep) + ": " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections);
    auto listener = std::make_shared<PeerListener>(std::move(acceptor));
    listener->port = listener->acceptor.local_endpoint().port();
    asio::co_spawn(executor, accept_loop(listener, std::move(serve)), asio::detached);
    return listener;
}

std::uint16_t peer_listener_port(const PeerListener& listener) { return listener.port; }

void stop_peer_listener(std::shared_ptr<PeerListener> listener) {
    asio::post(listener->acceptor.get_executor(), [listener] {
        boost::system::error_code ec;
        listener->acceptor.close(ec);
    });
}

}  // namespace velk::cluster
