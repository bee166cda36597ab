#pragma once
// Standard base64 (RFC 4648 alphabet, with padding); decoding is strict and fails with exact texts.
#include <string>
#include <string_view>

namespace velk {

std::string base64_encode(std::string_view bytes);
// Throws velk::Error with the decoder's message on any malformed input.
std::string base64_decode(std::string_view text);

}  // namespace velk
