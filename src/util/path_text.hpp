#pragma once
// Paths and names from clients and peers arrive as JSON text, which may hold "\u0000"; the OS
// would cut such a path at the NUL and act on another one ("new\u0000.txt" would write "new").
// This is the one rule every door applies to them.
#include <string_view>

namespace velk {

inline constexpr std::string_view kPathWithNul = "invalid path: contains a NUL character";

// Whether `text` holds a NUL byte.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Throws velk::Error(kPathWithNul) when `path` holds a NUL byte.
void require_path_without_nul(std::string_view path);

}  // namespace velk
