#pragma once
// The reading side of the layer under Beast's WebSocket stream on plain TCP. A keystroke's
// frame is small and whole in one segment; Beast's composed read (its frame parser over the
// stream's transfer op, over the socket's) took about 10 us from the socket's data to the
// message. Here such a frame is taken straight from the socket's bytes (take_data_frame) and
// everything else (control frames, fragments, large or doubtful frames) is left to Beast, which
// reads the same bytes through async_read_some. Beast is handed no byte past the end of the
// frame it is reading, so whenever it is between messages nothing of the next frame is held
// inside it, and a frame taken here is never read out of order.
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace velk::net {

template <typename Next>
class FrameReadStream {
public:
    using executor_type = typename Next::executor_type;

    FrameReadStream(Next&& next) : next_(std::move(next)) {}  // NOLINT: made from the socket

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }

    // Nothing is read through async_read_some now and the next byte starts a frame.
    bool at_frame_start() const { return readers_ == 0 && frame_left_ == 0; }

    // A whole unfragmented masked text or binary frame of at most `max_payload` bytes at the
    // head of what was received, or what keeps one from being there.
    struct DataFrame {
        enum class Status { whole, need_more, other } status = Status::other;
        bool text = false;
        std::size_t head = 0;
        std::size_t length = 0;
    };
    DataFrame peek_data_frame(std::uint64_t max_payload) const {
        DataFrame f;
        const auto* b = reinterpret_cast<const unsigned char*>(in_.data()) + at_;
        const std::size_t have = in_.size() - at_;
        if (have < 2) {
            f.status =
                have == 0 || b[0] == 0x81 || b[0] == 0x82 ? DataFrame::Status::need_more : DataFrame::Status::other;
            return f;
        }
        // FIN, no reserved bits, text or binary; a client's frames are masked.
        if ((b[0] != 0x81 && b[0] != 0x82) || (b[1] & 0x80) == 0) return f;
        const unsigned len7 = b[1] & 0x7f;
        if (len7 == 127) return f;  // 64 KiB or more: not small
        std::uint64_t length = len7;
        std::size_t head = 2;
        if (len7 == 126) {
            if (have < 4) {
                f.status = DataFrame::Status::need_more;
                return f;
            }
            length = (std::uint64_t{b[2]} << 8) | b[3];
            head = 4;
            if (length < 126) return f;  // not the shortest form: Beast refuses it
        }
        if (length > max_payload) return f;
        f.text = b[0] == 0x81;
        f.head = head + 4;
        f.length = static_cast<std::size_t>(length);
        f.status = have < f.head + f.length ? DataFrame::Status::need_more : DataFrame::Status::whole;
        return f;
    }

    // The payload of a whole frame `f` from peek_data_frame, unmasked, into `out`.
    void unmask(const DataFrame& f, std::string& out) const {
        const char* p = in_.data() + at_;
        const char* key = p + f.head - 4;
        out.resize(f.length);
        // Eight bytes at a time (the key repeats every four, so each word starts at its first byte):
        // a byte at a time was a thousand instructions of a keystroke's message.
        const char* from = p + f.head;
        char* to = out.data();
        std::uint32_t key32;
        std::memcpy(&key32, key, 4);
        const std::uint64_t key64 = (std::uint64_t{key32} << 32) | key32;
        std::size_t i = 0;
        for (; i + 8 <= f.length; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, from + i, 8);
            word ^= key64;
            std::memcpy(to + i, &word, 8);
        }
        for (; i < f.length; ++i) to[i] = static_cast<char>(from[i] ^ key[i & 3]);
    }

    // Drops the frame `f` from what was received.
    void take(const DataFrame& f) { consume(f.head + f.length); }

    // Bytes already received before this layer was made (a client's first frames sent along with
    // its upgrade request): read before anything on the socket.
    void seed(std::string_view bytes) { in_.append(bytes); }

    // The memory its buffer holds.
    std::size_t buffer_capacity() const { return in_.capacity(); }

    // Receives what the socket holds now, without waiting. A failure (the peer's end included)
    // is kept for Beast's next read, which then reports it as it would have.
    enum class Fill { got, would_block, failed };
    // A receive that took less than it asked for emptied the socket: the next call, which would
    // only find it empty (a keystroke's frame is one such receive), says so without asking, and
    // the caller's wait for readiness reports at once what came meanwhile.
    Fill fill_now() {
        if (failed_) return Fill::failed;
        if (std::exchange(drained_, false)) return Fill::would_block;
        compact();
        char piece[kFillBytes];
        while (true) {
            const auto n = ::recv(boost::beast::get_lowest_layer(next_).socket().native_handle(), piece, sizeof piece,
                                  MSG_DONTWAIT);
            if (n > 0) {
                in_.append(piece, static_cast<std::size_t>(n));
                drained_ = static_cast<std::size_t>(n) < sizeof piece;
                return Fill::got;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::would_block;
            failed_ = n == 0 ? boost::system::error_code(boost::asio::error::eof)
                             : boost::system::error_code(errno, boost::system::system_category());
            return Fill::failed;
        }
    }

    // Beast's reads: what was received first, never past the end of the frame being read.
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            ReadStep<Buffers>{*this, buffers}, token, next_);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return next_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <typename Buffers>
    struct ReadStep {
        FrameReadStream& s;
        Buffers buffers;
        enum class At { start, head, payload, posted } at = At::start;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (at) {
                case At::start: ++s.readers_; break;
                case At::head:
                    s.in_.resize(s.in_.size() - kFillBytes + n);
                    if (ec && !s.starts_frame()) return done(self, ec, 0);
                    break;
                case At::payload: s.frame_left_ -= n; return done(self, ec, n);
                case At::posted: return done(self, ec, n);
            }
            if (!s.starts_frame()) {
                if (s.failed_) return finish(self, s.failed_, 0);
                // A frame's head is read into the buffer, to learn where the frame ends.
                s.compact();
                s.in_.resize(s.in_.size() + kFillBytes);
                at = At::head;
                s.next_.async_read_some(boost::asio::buffer(s.in_.data() + s.in_.size() - kFillBytes, kFillBytes),
                                        std::move(self));
                return;
            }
            if (s.at_ < s.in_.size()) return finish(self, {}, s.give(buffers));
            // The rest of the frame goes straight into Beast's buffers.
            at = At::payload;
            s.next_.async_read_some(boost::beast::buffers_prefix(static_cast<std::size_t>(s.frame_left_), buffers),
                                    std::move(self));
        }

        // Completes now, or through the executor when nothing was awaited yet.
        template <typename Self>
        void finish(Self& self, boost::system::error_code ec, std::size_t n) {
            if (at != At::start) return done(self, ec, n);
            at = At::posted;
            boost::asio::post(boost::asio::append(std::move(self), ec, n));
        }

        template <typename Self>
        void done(Self& self, boost::system::error_code ec, std::size_t n) {
            --s.readers_;
            self.complete(ec, n);
        }
    };

    // True when a frame is under way, or the head of the next one is here (it is then under way).
    bool starts_frame() {
        if (frame_left_ > 0) return true;
        const auto* b = reinterpret_cast<const unsigned char*>(in_.data()) + at_;
        const std::size_t have = in_.size() - at_;
        if (have < 2) return false;
        const unsigned len7 = b[1] & 0x7f;
        const std::size_t extra = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
        const std::size_t head = 2 + extra + ((b[1] & 0x80) ? 4 : 0);
        if (have < head) return false;
        std::uint64_t length = extra ? 0 : len7;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | b[2 + i];
        // A length no frame can have is Beast's to refuse; it only needs to be large.
        frame_left_ = length > (std::uint64_t{1} << 62) ? length : head + length;
        return true;
    }

    // Copies what was received of the frame under way into `buffers`.
    template <typename Buffers>
    std::size_t give(const Buffers& buffers) {
        std::size_t n = in_.size() - at_;
        if (n > frame_left_) n = static_cast<std::size_t>(frame_left_);
        n = boost::asio::buffer_copy(buffers, boost::asio::buffer(in_.data() + at_, n));
        frame_left_ -= n;
        consume(n);
        return n;
    }

    void consume(std::size_t n) {
        at_ += n;
        if (at_ < in_.size()) return;
        in_.clear();
        at_ = 0;
        if (in_.capacity() > kKeptBytes) in_.shrink_to_fit();
    }

    void compact() {
        if (at_ == 0) return;
        in_.erase(0, at_);
        at_ = 0;
    }

    static constexpr std::size_t kFillBytes = 8192;
    bool drained_ = false;  // see fill_now
    // A connection keeps no more than this between messages (a hundred idle viewers would
    // otherwise each keep the 8 KiB a pong's read took).
    static constexpr std::size_t kKeptBytes = 1024;

    Next next_;
    std::string in_;  // received and not yet taken, from at_
    std::size_t at_ = 0;
    std::uint64_t frame_left_ = 0;  // of the frame Beast is reading, what it has not been handed
    int readers_ = 0;               // Beast's reads under way
    boost::system::error_code failed_;
};

template <typename Next>
void teardown(boost::beast::role_type role, FrameReadStream<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, FrameReadStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velk::net
