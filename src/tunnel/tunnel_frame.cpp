/*
 * Encodes frames into bytes and decodes them from bytes that may arrive cut at any point. feed()
 * appends to a buffer and next() takes one frame off its front, so a caller feeds, calls next()
 * until it returns nothing, and asks end_of_stream() once no more bytes will come. A count of
 * consumed bytes lets next() advance without moving the buffer. Nothing here locks, so a reader
 * belongs to one thread at a time.
 */
#include "tunnel/tunnel_frame.hpp"

#include <algorithm>

namespace velk::tunnel {

namespace {

std::string too_long(std::uint64_t n) { return "tunnel frame of " + std::to_string(n) + " bytes exceeds limit"; }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c >> 5) == 6) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c >> 4) == 14) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c >> 3) == 30) {
            len = 4;
            cp = c & 0x07;
        } else
            return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Each length has a smallest value, or one character could be spelt several ways: C0 80
        // decodes to 0, under 0x80, and fails. ED A0 80 decodes to 0xD800, a surrogate, and fails
        // too.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::string encode_tunnel_frame(const TunnelFrame& frame) {
    const std::string_view payload = frame.kind == TunnelFrameKind::close ? std::string_view() : frame.payload;
    if (payload.size() > kMaxTunnelPayload)
        throw TunnelFrameError(TunnelFrameError::Kind::invalid_input, too_long(payload.size()));
    std::string out;
    out.reserve(5 + payload.size());
    out += static_cast<char>(frame.kind);
    auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    out += payload;
    return out;
}

void TunnelFrameReader::feed(std::string_view bytes) {
    // Erasing waits until about half the buffer is spent, so a run of small frames doesn't shift
    // the rest every time.
    if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<TunnelFrame> TunnelFrameReader::next() {
    const std::size_t have = buffer_.size() - consumed_;
    if (have < 5) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
    const std::uint8_t tag = p[0];
    // Tag 1 followed by 02 01 00 00 is a binary frame of 2 + 256 = 258 bytes.
    const std::uint32_t len =
        std::uint32_t(p[1]) | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]) << 16 | std::uint32_t(p[4]) << 24;
    if (len > kMaxTunnelPayload) throw TunnelFrameError(TunnelFrameError::Kind::invalid_data, too_long(len));
    if (have < 5 + std::size_t(len)) return std::nullopt;
    std::string payload = buffer_.substr(consumed_ + 5, len);
    // Advanced before the tag and text checks, so after either throws the next call starts at the
    // following record.
    consumed_ += 5 + std::size_t(len);
    if (tag > 4)
        throw TunnelFrameError(TunnelFrameError::Kind::invalid_data, "unknown tunnel frame tag " + std::to_string(tag));
    TunnelFrame frame{static_cast<TunnelFrameKind>(tag), {}};
    if (frame.kind == TunnelFrameKind::text && !valid_utf8(payload))
        throw TunnelFrameError(TunnelFrameError::Kind::invalid_data, "tunnel text frame is not valid UTF-8");
    if (frame.kind != TunnelFrameKind::close) frame.payload = std::move(payload);
    return frame;
}

std::optional<TunnelFrameError> TunnelFrameReader::end_of_stream() const {
    // Meaningful once next() has returned nothing: a whole frame still unread would count as cut.
    // One to four bytes left are a cut header, five or more a cut payload.
    const std::size_t have = buffer_.size() - consumed_;
    if (have == 0) return std::nullopt;
    if (have < 5) return TunnelFrameError(TunnelFrameError::Kind::unexpected_end, "failed to fill whole buffer");
    return TunnelFrameError(TunnelFrameError::Kind::unexpected_end, "tunnel frame truncated mid-payload");
}

}  // namespace velk::tunnel
