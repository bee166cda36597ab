#pragma once
// SHA-256 digests.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace velk
