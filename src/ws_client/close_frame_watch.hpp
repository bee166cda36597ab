#pragma once
// What the far end sends, followed frame by frame for its close frames: Beast refuses a close
// with 1014, a code any endpoint may send, and answers a close whose reason is not UTF-8 with
// 1002 where the RFC asks for 1007. Both times Beast fails the connection with a close of 1002;
// the watch tells which code that close carries instead. Only headers and close payloads are
// looked at: the bytes of data frames are counted, not read.
#include <boost/beast/websocket/detail/frame.hpp>
#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velk::ws_client {

// Whether a close frame may carry `code`: 1000-4999, less the codes that never go on the wire
// (1004-1006, 1015) and the reserved 1016-2999.
constexpr bool sendable_close_code(std::uint16_t code) {
    if (code < 1000 || code > 4999) return false;
    if ((code >= 1004 && code <= 1006) || code == 1015) return false;
    return code < 1016 || code > 2999;
}

class CloseFrameWatch {
public:
    // From here on what is read is frames, wherever the upgrade's HTTP head was read.
    void upgraded() { head_ended_ = 4; }

    // The next `n` bytes read, in order.
    void read(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            if (head_ended_ < 4) {
                static constexpr unsigned char kEnd[4] = {'\r', '\n', '\r', '\n'};
                head_ended_ = *p == kEnd[head_ended_] ? head_ended_ + 1 : *p == '\r' ? 1 : 0;
                ++p;
                --n;
            } else if (!in_payload_) {
                header_[have_++] = *p++;
                --n;
                if (have_ == 2)
                    need_ = 2 +
                            ((header_[1] & 0x7f) == 127   ? 8
                             : (header_[1] & 0x7f) == 126 ? 2
                                                          : 0) +
                            ((header_[1] & 0x80) ? 4 : 0);
                if (have_ >= 2 && have_ == need_) begin_payload();
            } else {
                const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
                if (close_) {
                    for (std::size_t i = 0; i < k && got_ < payload_.size(); ++i, ++got_)
                        payload_[got_] =
                            static_cast<unsigned char>(p[i] ^ (masked_ ? header_[need_ - 4 + (got_ & 3)] : 0));
                }
                p += k;
                n -= k;
                left_ -= k;
                if (left_ == 0) end_frame();
            }
        }
    }

    // The code Beast's close of 1002 is to carry instead, once; nothing when 1002 is right.
    std::optional<std::uint16_t> take_answer() { return std::exchange(answer_, std::nullopt); }
    // A close Beast refused although its code may be sent: its code and reason.
    struct Close {
        std::uint16_t code = 0;
        std::string reason;
    };
    const std::optional<Close>& refused_close() const { return refused_; }

private:
    void begin_payload() {
        const unsigned len7 = header_[1] & 0x7f;
        std::uint64_t length = len7;
        if (len7 >= 126) {
            length = 0;
            for (std::size_t i = 2; i < (len7 == 127 ? 10u : 4u); ++i) length = (length << 8) | header_[i];
        }
        masked_ = (header_[1] & 0x80) != 0;
        close_ = (header_[0] & 0x0f) == 0x8 && length <= payload_.size();
        got_ = 0;
        left_ = length;
        in_payload_ = true;
        if (left_ == 0) end_frame();
    }

    void end_frame() {
        if (close_) judge();
        in_payload_ = false;
        close_ = false;
        have_ = 0;
        need_ = 0;
    }

    void judge() {
        if (got_ < 2) return;
        const auto code = static_cast<std::uint16_t>((payload_[0] << 8) | payload_[1]);
        if (!sendable_close_code(code)) return;
        const bool text =
            boost::beast::websocket::detail::check_utf8(reinterpret_cast<const char*>(payload_.data() + 2), got_ - 2);
        if (!text) {
            answer_ = 1007;
        } else if (!boost::beast::websocket::detail::is_valid_close_code(code)) {
            answer_ = code;
            refused_ = Close{code, std::string(reinterpret_cast<const char*>(payload_.data() + 2), got_ - 2)};
        }
    }

    // Of the "\r\n\r\n" that ends the upgrade's HTTP head, how much was just read; 4: frames.
    int head_ended_ = 0;
    std::array<unsigned char, 14> header_{};
    std::size_t have_ = 0;
    std::size_t need_ = 0;
    bool in_payload_ = false;
    bool masked_ = false;
    bool close_ = false;
    std::uint64_t left_ = 0;
    std::array<unsigned char, 125> payload_{};
    std::size_t got_ = 0;
    std::optional<std::uint16_t> answer_;
    std::optional<Close> refused_;
};

}  // namespace velk::ws_client
