#pragma once
// The key a WebSocket upgrade must carry: 16 bytes in base64. An upgrade without one is refused
// with 400 on both ports, before the stream answers it.
#include <string_view>

namespace velk::net {

inline constexpr std::string_view kBadWebSocketKey = "Bad Request: Sec-WebSocket-Key must be 16 bytes in base64";

bool valid_websocket_key(std::string_view key);

}  // namespace velk::net
