#pragma once
// UTF-8 checks and repair for text that arrives as bytes (files, process output, paths).
#include <string>
#include <string_view>

namespace velk {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, as most decoders do.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at `i` into `cp` and returns its length; a byte that starts no whole
// sequence counts as itself (length 1), so text that is not UTF-8 is still walked byte by byte.
std::size_t utf8_next_code_point(std::string_view text, std::size_t i, char32_t& cp);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);

// Trims Unicode White_Space at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace velk
