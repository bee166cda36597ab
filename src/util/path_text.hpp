#pragma once
// Paths from clients arrive as JSON text, which may hold "\u0000"; the OS would cut such a
// path at the NUL and act on another one.
#include <string_view>

namespace velk {

// Throws velk::Error("invalid path: contains a NUL character") when `path` holds a NUL byte.
void require_path_without_nul(std::string_view path);

}  // namespace velk
