#pragma once
// Beast checks a text message's UTF-8 as its bytes come, and whether the last character is whole
// when a final frame's bytes end; a final frame without bytes is never checked, so a message
// whose previous fragment stopped inside a character is taken. Its readers look at the tail.
#include <cstddef>
#include <string_view>

namespace velk::ws_client {

// Whether `text` (valid UTF-8 up to its end, as Beast has seen) stops inside a character.
constexpr bool ends_mid_character(std::string_view text) {
    std::size_t at = text.size();
    std::size_t after = 0;  // continuation bytes at the end
    while (at > 0 && after < 3 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) {
        --at;
        ++after;
    }
    if (at == 0) return false;
    const auto lead = static_cast<unsigned char>(text[at - 1]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return after + 1 < length;
}

}  // namespace velk::ws_client
