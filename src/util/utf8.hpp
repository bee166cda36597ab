#pragma once
// UTF-8 checks and repair for text that arrives as bytes (files, process output, paths).
#include <string>
#include <string_view>

namespace velk {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subpart becomes one U+FFFD, as most decoders do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velk
