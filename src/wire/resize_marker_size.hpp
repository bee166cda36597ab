#pragma once
// The text rules of the resize marker chunk, apart from the wire types (so the terminal replay
// can read markers without them): "__VELK_RESIZE__:" cols "x" rows, optionally "@" and more.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk::wire {

inline constexpr std::string_view resize_marker_prefix = "__VELK_RESIZE__:";

inline bool is_resize_marker(std::string_view chunk) { return chunk.starts_with(resize_marker_prefix); }

struct ResizeSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// Reads "<cols>x<rows>", each an optional "+" and decimal digits up to 65535, nothing else.
std::optional<ResizeSize> parse_resize_size(std::string_view text);

}  // namespace velk::wire
