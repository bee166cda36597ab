// The only file that knows the client connection runs over Beast's WebSocket.
#include "daemon/net/ws_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/net/client_socket.hpp"
#include "daemon/rpc/connection.hpp"
#include "daemon/net/upgrade_stream.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kTarget = "velk_daemon::server::ws";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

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
            if (report_control_ && kind != websocket::frame_type::close) {
                control_seen_ = true;
                boost::system::error_code ignored;
                beast::get_lowest_layer(ws_).socket().cancel(ignored);
            }
        });
    }

    websocket::stream<Next>& ws() { return ws_; }

    asio::any_io_executor executor() const override { return const_cast<websocket::stream<Next>&>(ws_).get_executor(); }
    void set_read_limit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
    void set_pong_handler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }
    // While set, a control frame ends the pending read as a ping item (the first item of a
    // connection must be a text message).
    void report_control_frames(bool on) override { report_control_ = on; }

    asio::awaitable<InboundFrame> read() override {
        InboundFrame f;
        buffer_.clear();
        if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
        auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
        if (control_seen_) {
            f.kind = InboundFrame::Kind::ping;
            co_return f;
        }
        if (ec == websocket::error::closed) {
            f.kind = InboundFrame::Kind::close;
            const auto& reason = ws_.reason();
            if (reason.code != websocket::close_code::none) {
                f.close_code = static_cast<std::uint16_t>(reason.code);
                f.close_reason = std::string(reason.reason.data(), reason.reason.size());
            }
        } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
            f.kind = InboundFrame::Kind::end;
        } else if (ec) {
            f.kind = InboundFrame::Kind::error;
            f.error = ec.message();
        } else {
            f.kind = ws_.got_text() ? InboundFrame::Kind::text : InboundFrame::Kind::binary;
            f.data = beast::buffers_to_string(buffer_.data());
            // Not kept until the next read: a large message would be held twice while decoded.
            buffer_.clear();
            if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
        }
        co_return f;
    }

    asio::awaitable<std::optional<std::string>> write(const WsMessage& m) override {
        boost::system::error_code ec;
        switch (m.kind) {
            case WsKind::text:
            case WsKind::binary: {
                ws_.text(m.kind == WsKind::text);
                if (m.in_pieces()) {
                    // One frame written straight from the shared pieces.
                    pieces_.clear();
                    pieces_.emplace_back(m.owned.data(), m.owned.size());
                    for (const auto& p : m.pieces) pieces_.emplace_back(p->data(), p->size());
                    auto [e, n] = co_await ws_.async_write(pieces_, use_tuple);
                    ec = e;
                    break;
                }
                auto data = m.data();
                auto [e, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
                ec = e;
                break;
            }
            case WsKind::ping: {
                auto [e] = co_await ws_.async_ping({}, use_tuple);
                ec = e;
                break;
            }
            case WsKind::pong: {
                auto [e] = co_await ws_.async_pong({}, use_tuple);
                ec = e;
                break;
            }
            case WsKind::close: {
                auto [e] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
                ec = e;
                break;
            }
        }
        if (ec) co_return ec.message();
        co_return std::nullopt;
    }

    asio::awaitable<void> close() override {
        if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason{}, use_tuple);
    }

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
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    std::vector<asio::const_buffer> pieces_;  // one write at a time: reused
    std::function<void()> on_pong_;
    bool report_control_ = false;
    bool control_seen_ = false;
    std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth_;
    std::weak_ptr<BeastClientSocket> self_;
};

template <typename Next>
asio::awaitable<void> ws_upgrade_task(Next next, beast::http::request<beast::http::string_body> req,
                                      boost::asio::ip::tcp::endpoint peer, std::shared_ptr<DaemonState> state,
                                      std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth) {
    beast::get_lowest_layer(next).expires_never();
    auto socket = std::make_shared<BeastClientSocket<Next>>(std::move(next));
    socket->hold_pre_auth(std::move(pre_auth), socket);
    socket->ws().set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    auto [ec] = co_await socket->ws().async_accept(req, use_tuple);
    if (ec) co_return;  // the upgrade was lost; nothing to report
    co_await handle_client_connection(socket, peer, std::move(state));
}

std::string peer_text(const boost::asio::ip::tcp::endpoint& ep) {
    auto addr = ep.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

UpgradeHandler make_ws_handler(std::shared_ptr<DaemonState> state) {
    return [state](const HttpRequest& request,
                   std::unique_ptr<UpgradeStream>& upgrade) -> asio::awaitable<std::optional<HttpResponse>> {
        if (!websocket::is_upgrade(upgrade->request)) co_return HttpResponse::text(400, "Bad Request: expected a WebSocket upgrade");
        if (state->draining->load()) {
            log::info(kTarget, "rejecting new connection - daemon is draining", {{"peer", peer_text(request.peer)}});
            co_return HttpResponse::empty(503);
        }
        auto owned = std::move(upgrade);
        auto peer = request.peer;
        std::visit(
            [&](auto& stream) {
                using S = std::decay_t<decltype(stream)>;
                auto ex = stream.get_executor();
                asio::co_spawn(ex,
                               ws_upgrade_task<S>(std::move(stream), std::move(owned->request), peer, state,
                                                  std::move(owned->pre_auth)),
                               asio::detached);
            },
            owned->stream);
        co_return std::nullopt;
    };
}

}  // namespace velk::server
