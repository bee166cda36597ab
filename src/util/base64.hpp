#pragma once
// Standard base64 (RFC 4648 alphabet, with padding); decoding is strict and fails with exact texts.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

std::string base64_encode(std::string_view bytes);
// Throws velk::Error with the decoder's message on any malformed input: "Invalid symbol B,
// offset I.", "Invalid input length: I", "Invalid last symbol B, offset I." or "Invalid padding".
std::string base64_decode(std::string_view text);
// Same rules; on failure returns nullopt and, when `reason` is given, stores the message there.
std::optional<std::string> try_base64_decode(std::string_view text, std::string* reason = nullptr);
// Same rules, straight into `out` (no copy of a large payload on the way); the failure's message,
// or nothing when it decoded. `decoded(n)`, when given, is told every mebibyte or so that the first
// n characters of `text` are decoded (they are not read again).
std::optional<std::string> base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out,
                                            const std::function<void(std::size_t)>& decoded = {});

}  // namespace velk
