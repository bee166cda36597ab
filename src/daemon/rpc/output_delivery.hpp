#pragma once
// Control lines embedded in a session's output stream.
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/uuid.hpp"

#include "wire/resize_marker.hpp"

namespace velk::rpc {

inline constexpr std::string_view kResizeMarker = "__VELK_RESIZE__:";
inline constexpr std::string_view kStatusPrefix = "__STATUS__:";
inline constexpr std::size_t kMaxMergedOutput = 262144;

// Markers are read by the one wire rule: "__VELK_RESIZE__:" COLS "x" ROWS ["@" UUID].
using wire::parse_resize_marker;
using wire::ResizeMarker;

}  // namespace velk::rpc
