#pragma once
// Control lines embedded in a session's output stream.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/uuid.hpp"

namespace velk::server {

inline constexpr std::string_view kResizeMarker = "__VELK_RESIZE__:";
inline constexpr std::string_view kStatusPrefix = "__STATUS__:";
inline constexpr std::size_t kMaxMergedOutput = 262144;

struct ResizeMarker {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<Uuid> request_id;
};

// "__VELK_RESIZE__:" COLS "x" ROWS ["@" UUID]; counts 0..65535 with an optional "+".
std::optional<ResizeMarker> parse_resize_marker(std::string_view chunk);

}  // namespace velk::server
