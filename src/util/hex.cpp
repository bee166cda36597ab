/*
 * Writes bytes as hex, two digits each, high half first, and makes secrets by encoding random
 * bytes.
 */
#include "util/hex.hpp"

#include <cstdint>
#include <vector>

#include "util/random.hpp"

namespace velk {

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned first, since a negative char would give a negative index; byte 0xAF becomes
        // "af".
        auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0x0F];
    }
    return out;
}

std::string random_hex_secret(std::size_t byte_count) {
    std::vector<std::uint8_t> bytes(byte_count);
    fill_random(bytes);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velk
