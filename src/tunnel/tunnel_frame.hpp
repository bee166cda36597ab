#pragma once
// One WebSocket-style message on a tunnel stream: a tag byte, a little-endian u32 length and the
// payload, records back to back.
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velk::tunnel {

enum class TunnelFrameKind : std::uint8_t { text = 0, binary = 1, ping = 2, pong = 3, close = 4 };

struct TunnelFrame {
    TunnelFrameKind kind = TunnelFrameKind::binary;
    std::string payload;  // always empty for close
    friend bool operator==(const TunnelFrame&, const TunnelFrame&) = default;
};

inline constexpr std::uint32_t kMaxTunnelPayload = 0x10000000;  // 256 MiB, allowed

// A frame that cannot be written or read; what() is the message a consumer shows.
struct TunnelFrameError : std::runtime_error {
    enum class Kind { invalid_input, invalid_data, unexpected_end };
    TunnelFrameError(Kind k, const std::string& message) : std::runtime_error(message), kind(k) {}
    Kind kind;
};

// Throws TunnelFrameError (invalid_input) for a payload over the limit.
std::string encode_tunnel_frame(const TunnelFrame& frame);

// Reads frames from bytes as they arrive. A declared length reserves at most 64 KiB before its
// bytes come.
class TunnelFrameReader {
public:
    void feed(std::string_view bytes);
    // The next complete frame; throws TunnelFrameError for a bad one (its bytes consumed).
    std::optional<TunnelFrame> next();
    // At the end of the stream: nothing when it ended between frames, else the error.
    std::optional<TunnelFrameError> end_of_stream() const;

private:
    std::string buffer_;
    std::size_t consumed_ = 0;
};

}  // namespace velk::tunnel
