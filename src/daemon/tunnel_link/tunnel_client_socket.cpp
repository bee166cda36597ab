#include "daemon/tunnel_link/tunnel_client_socket.hpp"

#include "daemon/net/ws_endpoint.hpp"
#include "util/error.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;
using net::InboundFrame;
using tunnel::TunnelFrame;
using tunnel::TunnelFrameKind;
using tunnel::TunnelInbound;

namespace {

class TunnelClientSocket final : public net::ClientSocket {
public:
    TunnelClientSocket(std::shared_ptr<tunnel::TunnelMessageStream> stream,
                       std::unique_ptr<net::PreAuthBudget::Ticket> ticket, std::string client_key,
                       std::shared_ptr<net::LoginGate> gate)
        : stream_(std::move(stream)),
          ticket_(std::move(ticket)),
          client_key_(std::move(client_key)),
          gate_(std::move(gate)) {
        // Before authentication a client may send only small messages, as on the client port.
        stream_->set_read_limit(net::kPreAuthMessageLimit);
        if (ticket_)
            ticket_->set_shedder([s = std::weak_ptr(stream_)] {
                if (auto stream = s.lock()) stream->abort();
            });
    }

    asio::any_io_executor executor() const override { return stream_->executor(); }
    void set_read_limit(std::uint64_t bytes) override { stream_->set_read_limit(bytes); }
    void set_pong_handler(std::function<void()> on_pong) override { on_pong_ = std::move(on_pong); }
    void report_control_frames(bool on) override { report_control_ = on; }

    asio::awaitable<InboundFrame> read() override {
        for (;;) {
            auto item = co_await stream_->receive();
            InboundFrame f;
            switch (item.kind) {
                case TunnelInbound::Kind::end: f.kind = InboundFrame::Kind::end; co_return f;
                case TunnelInbound::Kind::error:
                    f.kind = InboundFrame::Kind::error;
                    f.error = item.error;
                    co_return f;
                case TunnelInbound::Kind::frame: break;
            }
            switch (item.frame.kind) {
                case TunnelFrameKind::text:
                case TunnelFrameKind::binary:
                    f.kind = item.frame.kind == TunnelFrameKind::text ? InboundFrame::Kind::text
                                                                      : InboundFrame::Kind::binary;
                    f.data = std::move(item.frame.payload);
                    co_return f;
                case TunnelFrameKind::close: f.kind = InboundFrame::Kind::close; co_return f;
                case TunnelFrameKind::pong:
                    if (on_pong_) on_pong_();
                    [[fallthrough]];
                case TunnelFrameKind::ping:  // answered by the read pump
                    if (report_control_) {
                        f.kind = InboundFrame::Kind::ping;
                        co_return f;
                    }
                    break;
            }
        }
    }

    asio::awaitable<std::optional<std::string>> write(net::WsMessage m) override {
        TunnelFrame f;
        switch (m.kind) {
            case net::WsKind::text: f.kind = TunnelFrameKind::text; break;
            case net::WsKind::binary: f.kind = TunnelFrameKind::binary; break;
            case net::WsKind::ping: f.kind = TunnelFrameKind::ping; break;
            case net::WsKind::pong: f.kind = TunnelFrameKind::pong; break;
            case net::WsKind::close: f.kind = TunnelFrameKind::close; break;
        }
        if (f.kind != TunnelFrameKind::close) f.payload = std::string(m.data());
        try {
            co_await stream_->send(std::move(f));
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> close() override {
        try {
            TunnelFrame close{TunnelFrameKind::close, {}};
            co_await stream_->send(std::move(close));
        } catch (const std::exception&) {
        }
        stream_->finish_sending();
    }

    void authenticated() override {
        if (ticket_) ticket_->release();
    }

    void abort() override { stream_->abort(); }
    std::optional<std::string> client_key() const override { return client_key_; }
    std::shared_ptr<net::LoginGate> login_gate() const override { return gate_; }

private:
    std::shared_ptr<tunnel::TunnelMessageStream> stream_;
    std::unique_ptr<net::PreAuthBudget::Ticket> ticket_;
    const std::string client_key_;
    const std::shared_ptr<net::LoginGate> gate_;
    std::function<void()> on_pong_;
    bool report_control_ = false;
};

}  // namespace

std::shared_ptr<net::ClientSocket> make_tunnel_client_socket(std::shared_ptr<tunnel::TunnelMessageStream> stream,
                                                             std::unique_ptr<net::PreAuthBudget::Ticket> ticket,
                                                             std::string client_key,
                                                             std::shared_ptr<net::LoginGate> gate) {
    return std::make_shared<TunnelClientSocket>(std::move(stream), std::move(ticket), std::move(client_key),
                                                std::move(gate));
}

}  // namespace velk::tunnel_link
