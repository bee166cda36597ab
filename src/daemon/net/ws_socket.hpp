#pragma once
// The client connection over Beast's WebSocket. Each stream type (plain, TLS) is instantiated in
// files of its own, and reading, writing and the accept in separate files again: together they
// are one of the heaviest instantiations of the build. Only the ws_plain*/ws_tls* files include this.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/net/client_socket.hpp"
#include "daemon/net/frame_gather_stream.hpp"
#include "daemon/net/frame_read_stream.hpp"
#include "daemon/net/ws_endpoint.hpp"
#include "daemon/net/ws_spawn.hpp"
#include "ws_client/close_code_guard.hpp"

namespace velk::net::ws_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What the WebSocket stream writes into and reads from: its closing handshake kept to the RFC,
// and on plain TCP a large frame leaves in one system call, and a small one is read without
// Beast's composed read.
template <typename Next>
struct WsLayer {
    using type = ws_client::CloseCodeGuard<Next>;
    static constexpr bool gathers = false;
};
template <>
struct WsLayer<PlainStream> {
    using Gather = FrameGatherStream<FrameReadStream<PlainStream>>;
    using type = ws_client::CloseCodeGuard<Gather>;
    static constexpr bool gathers = true;
};

template <typename Next>
class BeastClientSocket final : public ClientSocket {
public:
    explicit BeastClientSocket(Next&& next) : ws_(std::move(next)) {
        ws_.read_message_max(kPreAuthMessageLimit);
        ws_.auto_fragment(false);
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);  // the upgrade; also bounds the closing handshake
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
            // Before authentication the first frame must be text: a control frame ends the
            // connection at once. (Cancelling the read was not enough: the answering pong and the
            // read of the next frame start after this callback, and waited for the deadline.)
            if (report_control_ && kind != websocket::frame_type::close) {
                control_seen_ = true;
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().close(ignored);
            }
        });
    }

    using Ws = websocket::stream<typename WsLayer<Next>::type>;
    Ws& ws() { return ws_; }
    // On plain TCP: the layers that write whole frames and read small ones.
    auto& gather() { return ws_.next_layer().next_layer(); }

    asio::any_io_executor executor() const override { return const_cast<Ws&>(ws_).get_executor(); }
    void set_read_limit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
    void set_pong_handler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }
    // While set, a control frame closes the connection and ends the pending read as a ping item
    // (the first item of a connection must be a text message).
    void report_control_frames(bool on) override { report_control_ = on; }
    void limit_by_head(HeadLimit limit, std::uint64_t floor = 0) override {
        head_limit_ = std::move(limit);
        head_floor_ = floor;
    }
    void hold_reads_in(std::shared_ptr<MemoryBudget> budget) override { read_budget_ = std::move(budget); }

    // Defined in ws_socket_read.hpp and ws_socket_write.hpp, instantiated in their own files.
    asio::awaitable<InboundFrame> read() override;

    asio::awaitable<std::optional<std::string>> write(WsMessage m) override;
    std::size_t send_now(std::span<const WsMessage* const> messages) override;

    asio::awaitable<void> close() override;
    void set_close_code(std::uint16_t code) override { close_code_ = code; }
    void set_close_reason(std::string reason) override { close_reason_ = std::move(reason); }

    void abort() override {
        asio::post(executor(), [self = self_.lock()] {
            if (!self) return;
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

    void authenticated() override {
        if (pre_auth_) pre_auth_->release();
    }

    std::optional<asio::ip::tcp::endpoint> local_endpoint() const override {
        boost::system::error_code ec;
        auto end = beast::get_lowest_layer(const_cast<Ws&>(ws_)).socket().local_endpoint(ec);
        if (ec) return std::nullopt;
        return end;
    }

    std::optional<platform::TcpSendQueue> send_queue() const override {
        return platform::tcp_send_queue(beast::get_lowest_layer(const_cast<Ws&>(ws_)).socket().native_handle());
    }
    void limit_unsent(std::size_t bytes) override {
        platform::limit_unsent(beast::get_lowest_layer(ws_).socket().native_handle(), bytes);
    }

    std::optional<std::string> origin() const override { return origin_; }
    void set_origin(std::optional<std::string> origin) { origin_ = std::move(origin); }

    // Until authentication, the budget may close this connection to make room for others.
    void hold_pre_auth(std::unique_ptr<net::PreAuthBudget::Ticket> ticket, std::weak_ptr<BeastClientSocket> self) {
        self_ = self;
        pre_auth_ = std::move(ticket);
        if (!pre_auth_) return;
        pre_auth_->set_shedder([self, ex = executor()] {
            asio::post(ex, [self] {
                if (auto s = self.lock()) {
                    boost::system::error_code ignored;
                    beast::get_lowest_layer(s->ws_).socket().close(ignored);
                }
            });
        });
    }

private:
    // Between messages, a small data frame taken as it arrives (gathering sockets only); nothing
    // when the message is one for Beast's read.
    asio::awaitable<std::optional<InboundFrame>> read_small_frame();

    Ws ws_;
    beast::flat_buffer discard_;  // what is read of a message past its limit, dropped piece by piece
    HeadLimit head_limit_;
    std::uint64_t head_floor_ = 0;
    std::shared_ptr<MemoryBudget> read_budget_;
    std::vector<asio::const_buffer> pieces_;  // one write at a time: reused
    std::vector<asio::const_buffer> batch_;   // send_now's, reused
    // What send_now left on the socket of the message the next write() sends.
    std::size_t carried_ = 0;
    std::function<void()> on_pong_;
    std::optional<std::uint16_t> close_code_;
    std::string close_reason_;
    bool report_control_ = false;
    bool control_seen_ = false;
    std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth_;
    std::weak_ptr<BeastClientSocket> self_;
    std::optional<std::string> origin_;
};

template <typename Next>
asio::awaitable<void> ws_upgrade_task(Next next, beast::http::request<beast::http::string_body> req,
                                      boost::asio::ip::tcp::endpoint peer, ServeClient serve,
                                      std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth, std::string early) {
    beast::get_lowest_layer(next).expires_never();
    auto socket = std::make_shared<BeastClientSocket<Next>>(std::move(next));
    socket->hold_pre_auth(std::move(pre_auth), socket);
    if (auto origin = req.find(beast::http::field::origin); origin != req.end())
        socket->set_origin(std::string(origin->value()));
    socket->ws().set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    auto [ec] = co_await socket->ws().async_accept(req, use_tuple);
    if (ec) co_return;  // the upgrade was lost; nothing to report
    socket->ws().next_layer().upgraded();
    if (!early.empty()) {
        // On plain TCP the frame reader under Beast takes frames straight from its own buffer, so
        // the bytes go there, in front of the socket's.
        if constexpr (WsLayer<Next>::gathers)
            socket->ws().next_layer().next_layer().next_layer().seed(early);
        else
            socket->ws().next_layer().seed(early);
    }
    co_await serve(std::move(socket), peer);
}

}  // namespace velk::net::ws_detail
