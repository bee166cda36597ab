#pragma once
// What the host's C library says a character or a UTF-8 string takes on a terminal: wcwidth and
// wcswidth in C.UTF-8 (which glibc always has), in force on the calling thread alone.
#include <optional>
#include <string_view>
#include <vector>

namespace velk::test {

// Nothing when the library calls a character of it unprintable, or the host has no UTF-8 locale.
std::optional<int> host_wcswidth(std::string_view utf8);
// wcwidth of every code point up to U+10FFFF, indexed by it (-1 for the unprintable); empty
// without a UTF-8 locale.
std::vector<signed char> host_wcwidth_table();

}  // namespace velk::test
