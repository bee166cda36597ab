/*
 * Accepts a key only if it decodes from base64 to exactly 16 bytes.
 */
#include "daemon/net/ws_upgrade_key.hpp"

#include "util/base64.hpp"

namespace velk::net {

bool valid_websocket_key(std::string_view key) {
    const auto bytes = try_base64_decode(key);
    return bytes && bytes->size() == 16;
}

}  // namespace velk::net
