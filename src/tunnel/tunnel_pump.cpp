/*
 * Runs two coroutines for each connection over one shared state: the read pump moves frames from
 * the stream to the inbound queue, the write pump from the outbound queue to the stream. Pongs go
 * out through the outbound queue too, so the read pump counts as a sender beside the caller. When
 * both have given up their share, an empty item ends that queue, and the write pump sends a Close
 * if none went out and finishes the stream. The queues are bounded, so a caller that stops
 * receiving eventually stops the reading of the stream.
 */
#include "tunnel/tunnel_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "util/error.hpp"
#include "util/task_scope_core.hpp"
#include "util/utf8.hpp"

namespace velk::tunnel {

namespace asio = boost::asio;

namespace {

using InboundChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TunnelInbound)>;
using OutboundChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<TunnelFrame>)>;

// Caps the first reservation and each growth of a payload, so a large declared length costs memory
// only as its bytes arrive.
constexpr std::size_t kReadChunk = 64 * 1024;

struct ReadResult {
    std::optional<TunnelFrame> frame;  // nothing and no error: the stream ended between frames
    std::string error;
};

// Fills `size` bytes; `n` of the result says how many came before the end or the error.
asio::awaitable<StreamRead> read_exact(Lasting<TunnelStream> s, char* data, std::size_t size) {
    std::size_t have = 0;
    while (have < size) {
        auto r = co_await s->read_some(data + have, size - have);
        have += r.n;
        // No bytes means the end or a failure; an empty error tells the end apart, and `have`
        // tells the caller how far it got.
        if (r.n == 0) co_return StreamRead{have, r.error.empty() ? std::string() : std::move(r.error)};
    }
    co_return StreamRead{have, {}};
}

asio::awaitable<ReadResult> read_tunnel_frame(Lasting<TunnelStream> s,
                                              Lasting<const std::atomic<std::uint64_t>> limit) {
    char tag_byte = 0;
    // The tag is read alone because an end here falls between frames and is no error. From the
    // next byte on, an end is an error.
    auto r = co_await read_exact(s, &tag_byte, 1);
    if (r.n < 1) co_return ReadResult{std::nullopt, r.error};
    const auto tag = static_cast<std::uint8_t>(tag_byte);
    char len_bytes[4];
    r = co_await read_exact(s, len_bytes, 4);
    if (r.n < 4) co_return ReadResult{std::nullopt, r.error.empty() ? "unexpected end of tunnel stream" : r.error};
    auto b = [&](int i) { return std::uint64_t(static_cast<std::uint8_t>(len_bytes[i])); };
    const std::uint64_t len = b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
    if (len > kMaxTunnelPayload)
        co_return ReadResult{std::nullopt, "tunnel frame of " + std::to_string(len) + " bytes exceeds limit"};
    // The limit is loaded for each frame, so a change made while the pump runs applies from the
    // next length checked. A close is exempt because its payload is thrown away, but the fixed
    // maximum above still binds it.
    if (tag != static_cast<std::uint8_t>(TunnelFrameKind::close) && len > limit->load())
        co_return ReadResult{std::nullopt, "message of " + std::to_string(len) + " bytes exceeds the allowed size"};
    std::string payload;
    payload.reserve(std::min<std::uint64_t>(len, kReadChunk));
    while (payload.size() < len) {
        const std::size_t have = payload.size();
        // A payload of 150000 bytes is read in steps of 65536, 65536 and 18928.
        const std::size_t want = std::min<std::uint64_t>(len - have, kReadChunk);
        payload.resize(have + want);
        r = co_await read_exact(s, payload.data() + have, want);
        payload.resize(have + r.n);
        if (r.n < want)
            co_return ReadResult{std::nullopt, r.error.empty() ? "tunnel frame truncated mid-payload" : r.error};
    }
    if (tag > 4) co_return ReadResult{std::nullopt, "unknown tunnel frame tag " + std::to_string(tag)};
    auto kind = static_cast<TunnelFrameKind>(tag);
    if (kind == TunnelFrameKind::text && !is_valid_utf8(payload))
        co_return ReadResult{std::nullopt, "tunnel text frame is not valid UTF-8"};
    if (kind == TunnelFrameKind::close) payload.clear();
    co_return ReadResult{TunnelFrame{kind, std::move(payload)}, {}};
}

// The payload is the awaiting caller's, kept until the write is done.
asio::awaitable<bool> write_tunnel_frame(Lasting<TunnelStream> s, TunnelFrameKind kind, std::string_view payload) {
    if (kind == TunnelFrameKind::close) payload = {};
    // The write pump takes false for a dead stream, so an oversized payload ends the whole
    // connection, not just this frame.
    if (payload.size() > kMaxTunnelPayload) co_return false;
    const auto len = static_cast<std::uint32_t>(payload.size());
    const char head[5] = {static_cast<char>(kind), char(len & 0xFF), char((len >> 8) & 0xFF), char((len >> 16) & 0xFF),
                          char((len >> 24) & 0xFF)};
    co_return co_await s->write(std::string_view(head, 5), payload);
}

// What both pumps use; it outlives the caller's handle.
struct PumpState {
    explicit PumpState(TunnelConnection c)
        : conn(std::move(c)),
          inbound(conn.stream->executor(), kTunnelQueueCapacity),
          outbound(conn.stream->executor(), kTunnelQueueCapacity) {}
    // Declared before the channels, which take their executor from its stream; the constructor's
    // argument is already moved from by then.
    TunnelConnection conn;
    InboundChannel inbound;
    OutboundChannel outbound;
    std::atomic<std::uint64_t> limit{kMaxTunnelPayload};
    std::atomic<int> senders{2};  // the caller's and the read pump's
    // The pumps, and the end of the outbound queue when it is full: they end with the stream, or
    // at once when the handle aborts the connection.
    TaskScopeCore tasks;

    // The outbound queue ends when its last sender is gone.
    static void release_sender(const std::shared_ptr<PumpState>& st) {
        // With two senders the first release goes from 2 to 1 and returns; the second reaches 0
        // and queues the empty item behind everything already sent, so the write pump still writes
        // that first.
        if (--st->senders != 0) return;
        // finish_sending() also runs in a destructor and cannot wait, so when the queue has no
        // room a task does the waiting.
        if (!st->outbound.try_send(boost::system::error_code{}, std::nullopt))
            st->tasks.spawn(st->outbound.get_executor(), send_end(st));
    }

    static asio::awaitable<void> send_end(std::shared_ptr<PumpState> st) {
        std::optional<TunnelFrame> none;
        // as_tuple turns a closed queue into an error code, ignored here: with the queue closed,
        // the write pump needs no end mark.
        co_await st->outbound.async_send(boost::system::error_code{}, std::move(none),
                                         asio::as_tuple(asio::use_awaitable));
    }
};

asio::awaitable<void> read_pump(std::shared_ptr<PumpState> st) {
    auto use = asio::as_tuple(asio::use_awaitable);
    for (;;) {
        auto r = co_await read_tunnel_frame(*st->conn.stream, st->limit);
        if (!r.frame) {
            if (!r.error.empty()) {
                TunnelInbound failure{TunnelInbound::Kind::error, {}, std::move(r.error)};
                co_await st->inbound.async_send(boost::system::error_code{}, std::move(failure), use);
            }
            break;
        }
        if (r.frame->kind == TunnelFrameKind::ping) {
            // The payload is copied, since the ping itself still goes on to the caller below.
            // Waiting for room here also holds up reading, and a failed send is ignored so that
            // frames can still be received.
            std::optional<TunnelFrame> pong(TunnelFrame{TunnelFrameKind::pong, r.frame->payload});
            co_await st->outbound.async_send(boost::system::error_code{}, std::move(pong), use);
        }
        // Noted before the frame is moved into the item.
        const bool close = r.frame->kind == TunnelFrameKind::close;
        TunnelInbound item{TunnelInbound::Kind::frame, std::move(*r.frame), {}};
        auto [ec] = co_await st->inbound.async_send(boost::system::error_code{}, std::move(item), use);
        // An error code means the handle closed the inbound queue, so nobody is left to read for.
        // After a close frame no more is read.
        if (ec || close) break;
    }
    // Reached from each break above, so a receiver sees a failure first and then the end.
    TunnelInbound end;
    co_await st->inbound.async_send(boost::system::error_code{}, std::move(end), use);
    // Comes last: once the share is gone the outbound queue may end, and a later pong would have
    // no place.
    PumpState::release_sender(st);
}

asio::awaitable<void> write_pump(std::shared_ptr<PumpState> st) {
    bool close_sent = false;
    for (;;) {
        auto [ec, item] = co_await st->outbound.async_receive(asio::as_tuple(asio::use_awaitable));
        // An empty item is the mark that the last sender has gone.
        if (ec || !item) break;
        if (!co_await write_tunnel_frame(*st->conn.stream, item->kind, item->payload)) {
            // A failed write ends the sending side without a Close.
            st->outbound.close();
            st->conn.close();
            co_return;
        }
        // A Close from the caller is the last frame written; items queued behind it are dropped.
        if (item->kind == TunnelFrameKind::close) {
            close_sent = true;
            break;
        }
    }
    // Closed before the final write, so a late send() throws instead of filling a queue that
    // nobody empties.
    st->outbound.close();
    if (!close_sent) {
        const TunnelFrame close{TunnelFrameKind::close, {}};
        co_await write_tunnel_frame(*st->conn.stream, close.kind, close.payload);
    }
    st->conn.stream->finish();
}

class Pumps final : public TunnelMessageStream {
public:
    explicit Pumps(TunnelConnection c) : st_(std::make_shared<PumpState>(std::move(c))) {
        // The pumps get the state and not the handle, so they may start before this constructor
        // returns and go on after the handle is gone.
        st_->tasks.spawn(st_->conn.stream->executor(), write_pump(st_));
        st_->tasks.spawn(st_->conn.stream->executor(), read_pump(st_));
    }
    // Dropping the handle: nothing more to send, and nothing more is taken from the queue.
    ~Pumps() override {
        finish_sending();
        // Wakes a read pump waiting for room: its send fails, it gives up its share, and the write
        // pump can then end with a Close.
        st_->inbound.close();
    }

    asio::awaitable<TunnelInbound> receive() override {
        // The read pump queues its end once, so another wait on the queue could last for good. The
        // flag is a plain bool: one receive() at a time.
        if (ended_) co_return TunnelInbound{};
        auto [ec, item] = co_await st_->inbound.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || item.kind == TunnelInbound::Kind::end) {
            ended_ = true;
            co_return TunnelInbound{};
        }
        co_return std::move(item);
    }

    asio::awaitable<void> send(TunnelFrame frame) override {
        if (sending_done_) throw Error("tunnel closed");
        std::optional<TunnelFrame> item(std::move(frame));
        auto [ec] = co_await st_->outbound.async_send(boost::system::error_code{}, std::move(item),
                                                      asio::as_tuple(asio::use_awaitable));
        if (ec) throw Error("tunnel closed");
    }

    void finish_sending() override {
        // Only the first call gives up the caller's share. Without this, an explicit call followed
        // by the destructor would take 2 to 0 and end the queue while the read pump may still owe
        // pongs.
        if (sending_done_.exchange(true)) return;
        PumpState::release_sender(st_);
    }

    void abort() override {
        st_->conn.close();
        // A pump may be waiting on a queue rather than on the stream, where closing the connection
        // alone would not reach it.
        st_->tasks.cancel();
    }
    void set_read_limit(std::uint64_t bytes) override { st_->limit = bytes; }
    asio::any_io_executor executor() const override { return st_->conn.stream->executor(); }
    const TunnelConnection& connection() const override { return st_->conn; }

private:
    std::shared_ptr<PumpState> st_;
    std::atomic<bool> sending_done_{false};
    bool ended_ = false;
};

}  // namespace

std::shared_ptr<TunnelMessageStream> spawn_stream_pumps(TunnelConnection connection) {
    return std::make_shared<Pumps>(std::move(connection));
}

}  // namespace velk::tunnel
