#pragma once
// The layer right under Beast's WebSocket stream, on both ends of every connection: it keeps the
// closing handshake to RFC 6455. Beast echoes the code of a close frame it receives, and it takes
// every code from 3000 up, so a peer's close with 5000 or 65535 came back as it was sent. No
// endpoint may send such a code: a close frame that would carry one leaves as a protocol error
// (1002) instead, which fails the connection as the RFC asks. And where Beast answers a close it
// read with 1002 but the RFC asks for another code (CloseFrameWatch), that close carries it.
// Every other byte passes untouched.
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/system_error.hpp>

#include "ws_client/close_frame_watch.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velk::ws_client {

template <typename Next>
class CloseCodeGuard {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    template <typename... Args,
              typename = std::enable_if_t<!(sizeof...(Args) == 1 &&
                                            (std::is_same_v<std::decay_t<Args>, CloseCodeGuard> && ...))>>
    explicit CloseCodeGuard(Args&&... args) : next_(std::forward<Args>(args)...) {}

    // The upgrade is done: what is written from now on is frames.
    void upgraded() {
        framed_ = true;
        watch_.upgraded();
    }

    // A close from the far end that Beast refused although its code may be sent.
    const std::optional<CloseFrameWatch::Close>& refused_close() const { return watch_.refused_close(); }

    // Bytes already received before this layer was made (a client's first frames sent along with
    // its upgrade request): read before anything from the layer below.
    void seed(std::string_view bytes) { early_.append(bytes); }

    executor_type get_executor() { return next_.get_executor(); }
    Next& next_layer() { return next_; }
    const Next& next_layer() const { return next_; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        if (early_.empty())
            return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
                ReadStep<Buffers>{*this, buffers}, token, next_);
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& into) {
                const std::size_t n = take_early(into);
                boost::asio::post(next_.get_executor(),
                                  boost::asio::append(std::move(handler), boost::system::error_code{}, n));
            },
            token, buffers);
    }

    // Beast writes one frame at a time, its header first; a write that the layer below takes only
    // in part is followed by the rest of the same frame.
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        if (framed_ && left_ == 0) begin_frame(buffers);
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            WriteStep<Buffers>{*this, buffers, patching_}, token, next_);
    }

    // The same for a caller that waits (the command-line tool).
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (!early_.empty()) {
            ec = {};
            return take_early(buffers);
        }
        const std::size_t n = next_.read_some(buffers, ec);
        watch(buffers, n);
        return n;
    }
    template <typename Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
        if (framed_ && left_ == 0) begin_frame(buffers);
        const std::size_t n = patching_ ? next_.write_some(unsent_patch(boost::asio::buffer_size(buffers)), ec)
                                        : next_.write_some(buffers, ec);
        wrote(n);
        return n;
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    template <typename Buffers>
    std::size_t take_early(const Buffers& into) {
        const std::size_t n = boost::asio::buffer_copy(into, boost::asio::buffer(early_));
        watch(into, n);
        early_.erase(0, n);
        return n;
    }

    // The first `n` bytes of `buffers`, just read.
    template <typename Buffers>
    void watch(const Buffers& buffers, std::size_t n) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer b(*it);
            const std::size_t k = std::min(n, b.size());
            watch_.read(static_cast<const unsigned char*>(b.data()), k);
            n -= k;
        }
    }

    template <typename Buffers>
    struct ReadStep {
        CloseCodeGuard& s;
        Buffers buffers;
        bool started = false;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                return s.next_.async_read_some(buffers, std::move(self));
            }
            s.watch(buffers, n);
            self.complete(ec, n);
        }
    };

    // What is left of the patched frame, at most `size` bytes of it.
    boost::asio::const_buffer unsent_patch(std::size_t size) const {
        return boost::asio::buffer(patch_.data() + patch_at_, std::min(size, patch_size_ - patch_at_));
    }

    template <typename Buffers>
    struct WriteStep {
        CloseCodeGuard& s;
        Buffers buffers;
        bool patched;
        bool started = false;

        template <typename Self>
        void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            if (!started) {
                started = true;
                if (!patched) return s.next_.async_write_some(buffers, std::move(self));
                return s.next_.async_write_some(s.unsent_patch(boost::asio::buffer_size(buffers)), std::move(self));
            }
            s.wrote(n);
            self.complete(ec, n);
        }
    };

    // The header of the frame `buffers` begins; a close frame with a code no endpoint may send is
    // written from a copy that carries 1002, Beast's 1002 for a close it read from one that
    // carries the code the RFC asks for.
    template <typename Buffers>
    void begin_frame(const Buffers& buffers) {
        patching_ = false;
        unsigned char h[14];
        const std::size_t got = boost::asio::buffer_copy(boost::asio::buffer(h), buffers);
        if (got < 2) return;
        const unsigned len7 = h[1] & 0x7f;
        const bool masked = (h[1] & 0x80) != 0;
        const std::size_t extra = len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
        const std::size_t head = 2 + extra + (masked ? 4 : 0);
        if (got < head) return;
        std::uint64_t length = extra ? 0 : len7;
        for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | h[2 + i];
        left_ = head + length;
        const bool close = (h[0] & 0x0f) == 0x8;
        if (!close || length < 2 || head + length > patch_.size() || boost::asio::buffer_size(buffers) < left_) return;
        const unsigned char* mask = masked ? h + head - 4 : nullptr;
        boost::asio::buffer_copy(boost::asio::buffer(patch_.data(), static_cast<std::size_t>(left_)), buffers);
        auto code_byte = [&](std::size_t i) {
            return static_cast<unsigned char>(patch_[head + i] ^ (mask ? mask[i] : 0));
        };
        const auto code = static_cast<std::uint16_t>((code_byte(0) << 8) | code_byte(1));
        constexpr std::uint16_t kProtocolError = 1002;
        std::uint16_t sent = code;
        if (code == kProtocolError) {
            if (auto answer = watch_.take_answer()) sent = *answer;
        } else if (!sendable_close_code(code)) {
            sent = kProtocolError;
        }
        if (sent == code) return;
        patch_[head] = static_cast<unsigned char>((sent >> 8) ^ (mask ? mask[0] : 0));
        patch_[head + 1] = static_cast<unsigned char>((sent & 0xff) ^ (mask ? mask[1] : 0));
        patch_size_ = static_cast<std::size_t>(left_);
        patch_at_ = 0;
        patching_ = true;
    }

    void wrote(std::size_t n) {
        left_ -= std::min<std::uint64_t>(n, left_);
        if (patching_) patch_at_ += n;
        if (left_ == 0) patching_ = false;
    }

    Next next_;
    std::string early_;  // seeded and not read yet
    CloseFrameWatch watch_;
    bool framed_ = false;
    std::uint64_t left_ = 0;  // of the frame under way, the bytes not written yet
    bool patching_ = false;   // the frame under way leaves from patch_
    // A close frame: a masked header and 125 bytes of payload at most.
    std::array<unsigned char, 131> patch_{};
    std::size_t patch_size_ = 0;
    std::size_t patch_at_ = 0;
};

template <typename Next>
void teardown(boost::beast::role_type role, CloseCodeGuard<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, CloseCodeGuard<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velk::ws_client
