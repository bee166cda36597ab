#include "daemon/tunnel_link/tunnel_client_socket.hpp"

#include "daemon/core/room_wait.hpp"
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
    void hold_reads_in(std::shared_ptr<MemoryBudget> budget) override { read_budget_ = std::move(budget); }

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
                    f.size = f.data.size();
                    // In hand already: its room is taken before the next one is received, so a
                    // client whose connection holds what it may is not read further.
                    if (read_budget_) {
                        auto holding = hold_frame(f);
                        co_await std::move(holding);
                    }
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

    void abort() override {
        aborted_->store(true);
        stream_->abort();
    }
    std::optional<std::string> client_key() const override { return client_key_; }
    std::shared_ptr<net::LoginGate> login_gate() const override { return gate_; }

private:
    // `f`'s room of the connection's budget, waited for while the stream lasts; one larger than
    // the connection may hold whose turn of the oversize room does not come is dropped, refused.
    asio::awaitable<void> hold_frame(Lasting<InboundFrame> f) {
        MemoryHold hold(read_budget_, 0);
        RoomWait wait;
        wait.given_up = [aborted = aborted_] { return aborted->load(); };
        wait.most_is_oversize = true;
        wait.cut = [stream = std::weak_ptr(stream_), aborted = aborted_] {
            aborted->store(true);
            if (auto s = stream.lock()) s->abort();
        };
        if (f->data.size() <= read_budget_->capacity()) wait.quiet = RoomWait::Clock::duration::max();
        auto taking = take_room(hold, f->data.size(), std::move(wait));
        const auto outcome = co_await std::move(taking);
        if (outcome != RoomOutcome::taken) {
            f->kind = InboundFrame::Kind::too_large;
            f->refusal = std::string(net::kNoMessageRoom);
            f->data.resize(std::min<std::size_t>(f->data.size(), 256));
            f->data.shrink_to_fit();
            co_return;
        }
        f->hold = std::move(hold);
    }

    std::shared_ptr<MemoryBudget> read_budget_;
    std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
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
