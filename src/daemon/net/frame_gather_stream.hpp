#pragma once
// The layer under Beast's WebSocket stream on plain TCP. Beast writes a frame through
// asio::async_write, which hands the stream at most 64 KiB in 16 buffers at a time: a 200 KB
// output frame took four system calls. Told the whole frame beforehand, this layer gives the
// socket all of it in one call and reports it back to Beast's write in the sizes it asked for.
// Beast holds its write lock over the frame meanwhile, so a pong or close waits as before.
// A frame may leave at once instead, with no event-loop turn for its completion, while no other
// write is under way: a keystroke's echo, or a flood's frame that the socket has room for.
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velk::net {

// One system call that writes `msg` without waiting, on the socket under `stream`. A stream with
// no socket under it (a test's) gives an overload of its own, found by argument-dependent lookup.
template <typename Stream>
std::ptrdiff_t send_without_waiting(Stream& stream, const msghdr& msg) {
    return ::sendmsg(boost::beast::get_lowest_layer(stream).socket().native_handle(), &msg,
                     MSG_DONTWAIT | MSG_NOSIGNAL);
}

template <typename Next>
class FrameGatherStream {
public:
    using executor_type = typename Next::executor_type;

    explicit FrameGatherStream(Next&& next) : next_(std::move(next)) {}

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }

    // The next data frame Beast writes carries `payload`, which must stay as it is until that
    // write ends; an empty one forgets it. Other writes (a pong, a close) pass untouched.
    // `sent`: what send_now left of that frame on the socket already, which Beast's write skips.
    void gather_next_frame(std::span<const boost::asio::const_buffer> payload, std::size_t sent = 0) {
        payload_ = {};
        writing_ = false;
        already_sent_ = sent;
        std::size_t bytes = kMaxHeader, count = 1;
        for (const auto& b : payload) {
            bytes += b.size();
            count += b.size() != 0;
        }
        // Else one write takes it anyway.
        if (sent > 0 || bytes > kWriteWindow || count > kWriteBuffers) payload_ = payload;
    }

    // Sends whole unmasked data frames now, in one system call, when no other write is under way:
    // their completion then takes no turn of the event loop. `frames` is how many of them the
    // socket took whole, `whole` whether that is all; `sent` is what it took of the one after
    // them (it would block, or failed): Beast's write of that frame then takes it, told by
    // gather_next_frame(payload, sent) what is on the socket already. Frames past the call's
    // buffers are left to the caller, as is a first frame of more than 64 pieces.
    static constexpr std::size_t kSendNowFrames = 32;
    struct Frame {
        bool text = false;
        std::span<const boost::asio::const_buffer> payload;
    };
    struct SendNow {
        bool whole = false;
        std::size_t sent = 0;
        std::size_t frames = 0;
    };
    SendNow send_now(std::span<const Frame> frames) {
        if (writing_ || *in_flight_ > 0 || frames.empty()) return {};
        unsigned char heads[kSendNowFrames][kMaxHeader];
        std::uint64_t bytes[kSendNowFrames];  // each frame's, header included
        iovec iov[kSendNowBuffers];
        std::size_t count = 0, taken = 0;
        for (const auto& f : frames) {
            if (taken == kSendNowFrames) break;
            std::size_t pieces = 1;
            std::uint64_t length = 0;
            for (const auto& b : f.payload) {
                length += b.size();
                pieces += b.size() != 0;
            }
            if (count + pieces > (taken == 0 ? kFrameBuffers : kSendNowBuffers)) break;
            const std::size_t head = frame_header(heads[taken], f.text, length);
            bytes[taken] = head + length;
            iov[count++] = {heads[taken], head};
            for (const auto& b : f.payload)
                if (b.size() != 0) iov[count++] = {const_cast<void*>(b.data()), b.size()};
            ++taken;
        }
        if (taken == 0) return {};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        const auto n = send_without_waiting(next_, msg);
        if (n <= 0) return {};
        SendNow out;
        auto left = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < taken; ++i) {
            if (left < bytes[i]) {
                out.sent = left;
                break;
            }
            left -= bytes[i];
            ++out.frames;
        }
        out.whole = out.frames == frames.size();
        return out;
    }
    SendNow send_now(bool text, std::span<const boost::asio::const_buffer> payload) {
        const Frame frame{text, payload};
        return send_now(std::span<const Frame>(&frame, 1));
    }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (!writing_ && starts_armed_frame(buffers)) {
            writing_ = true;
            head_ = boost::asio::const_buffer(*boost::asio::buffer_sequence_begin(buffers));
            total_ = head_.size() + boost::asio::buffer_size(payload_);
            sent_ = reported_ = at_ = at_offset_ = 0;
            consume(std::exchange(already_sent_, 0));
        }
        // Counted while under way, so that send_now never puts a frame inside another write.
        if (!writing_)
            return next_layer().async_write_some(
                buffers, boost::asio::consign(std::forward<Token>(token), InFlight(in_flight_)));
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteStep{*this, boost::asio::buffer_size(buffers)}, token, next_layer());
    }

private:
    // The frame's own write: a header of one whole unmasked frame of the payload's size, then
    // the payload's first buffer. Anything else (a fragment, a compressed frame) passes.
    template <typename Buffers>
    bool starts_armed_frame(const Buffers& buffers) const {
        auto first = std::find_if(payload_.begin(), payload_.end(), [](const auto& b) { return b.size() != 0; });
        if (first == payload_.end()) return false;
        auto it = boost::asio::buffer_sequence_begin(buffers);
        const auto end = boost::asio::buffer_sequence_end(buffers);
        if (it == end) return false;
        const boost::asio::const_buffer head(*it);
        if (++it == end || boost::asio::const_buffer(*it).data() != first->data()) return false;
        return head.size() >= 2 && frame_length(head) == boost::asio::buffer_size(payload_);
    }

    // The payload length a frame header states, or none for a header this layer leaves alone.
    static std::optional<std::uint64_t> frame_length(boost::asio::const_buffer head) {
        const auto* h = static_cast<const unsigned char*>(head.data());
        if ((h[0] & 0xf0) != 0x80 || (h[1] & 0x80) != 0) return std::nullopt;  // FIN, no RSV bits, no mask
        const unsigned len7 = h[1] & 0x7f;
        const std::size_t extra = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
        if (head.size() != 2 + extra) return std::nullopt;
        std::uint64_t len = extra ? 0 : len7;
        for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | h[2 + i];
        return len;
    }

    // One write of the frame as Beast's writer sees it: at most `window` bytes.
    struct WriteStep {
        FrameGatherStream& s;
        std::size_t window;
        bool io = false;

        template <typename Self>
        void operator()(Self& self) {
            if (s.sent_ > s.reported_) {
                // Written already by an earlier call; only its report is due.
                boost::asio::post(boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
                return;
            }
            io = true;
            s.next_layer().async_write_some(s.unsent(), std::move(self));
        }

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
            if (io) s.consume(n);
            const std::size_t k = std::min(window, s.sent_ - s.reported_);
            s.reported_ += k;
            if (ec || s.reported_ == s.total_) s.gather_next_frame({});
            self.complete(ec, k);
        }
    };

    // A frame header as Beast writes it for a server: FIN, no mask, the shortest length form.
    static std::size_t frame_header(unsigned char* h, bool text, std::uint64_t length) {
        h[0] = text ? 0x81 : 0x82;
        if (length < 126) {
            h[1] = static_cast<unsigned char>(length);
            return 2;
        }
        const std::size_t extra = length < 65536 ? 2 : 8;
        h[1] = extra == 2 ? 126 : 127;
        for (std::size_t i = 0; i < extra; ++i) h[1 + extra - i] = static_cast<unsigned char>(length >> (8 * i));
        return 2 + extra;
    }

    // Held by a write passed to the socket until its handler is done with.
    class InFlight {
    public:
        explicit InFlight(const std::shared_ptr<std::size_t>& n) : n_(n) { ++*n_; }
        InFlight(InFlight&& o) noexcept : n_(std::move(o.n_)) {}
        InFlight(const InFlight& o) : n_(o.n_) { ++*n_; }
        InFlight& operator=(const InFlight&) = delete;
        ~InFlight() {
            if (n_) --*n_;
        }

    private:
        std::shared_ptr<std::size_t> n_;
    };

    // What of the frame is not on the socket yet.
    auto unsent() const {
        const bool more = at_ < payload_.size();
        return boost::beast::buffers_cat(head_, more ? payload_[at_] + at_offset_ : boost::asio::const_buffer{},
                                         more ? payload_.subspan(at_ + 1) : payload_.subspan(payload_.size()));
    }

    // `n` more bytes of the frame are on the socket.
    void consume(std::size_t n) {
        sent_ += n;
        const std::size_t of_head = std::min(n, head_.size());
        head_ += of_head;
        n -= of_head;
        while (n > 0 && at_ < payload_.size()) {
            const std::size_t left = payload_[at_].size() - at_offset_;
            if (n < left) {
                at_offset_ += n;
                n = 0;
            } else {
                n -= left;
                ++at_;
                at_offset_ = 0;
            }
        }
    }

    static constexpr std::size_t kMaxHeader = 14;
    // What asio::async_write hands the stream at most in one call.
    static constexpr std::size_t kWriteWindow = 65536;
    static constexpr std::size_t kWriteBuffers = 16;
    // Buffers of one frame send_now takes: a 256 KiB output frame of 4 KiB reads, and its header.
    static constexpr std::size_t kFrameBuffers = 65;
    // What one call of send_now takes at most: a few such frames.
    static constexpr std::size_t kSendNowBuffers = 4 * kFrameBuffers;

    Next next_;
    std::span<const boost::asio::const_buffer> payload_;  // the frame told, held by the caller
    bool writing_ = false;                                // that frame's write has begun
    boost::asio::const_buffer head_;                      // what of its header is unsent
    std::size_t at_ = 0;                                  // its first payload buffer not wholly sent
    std::size_t at_offset_ = 0;                           // what of that buffer is sent
    std::size_t total_ = 0;                               // the frame's bytes
    std::size_t sent_ = 0;                                // of them on the socket
    std::size_t reported_ = 0;                            // of them reported to the writer
    std::size_t already_sent_ = 0;                        // of the next frame, sent by send_now
    // The writes passed on to the socket that are under way.
    std::shared_ptr<std::size_t> in_flight_ = std::make_shared<std::size_t>(0);
};

template <typename Next>
void teardown(boost::beast::role_type role, FrameGatherStream<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, FrameGatherStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velk::net
