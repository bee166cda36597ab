#pragma once
// Unsigned decimal text as stored and exchanged by the daemon: an optional "+", then one or more
// ASCII digits, nothing else (no blanks, no "-"), at most a given maximum.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velk {

enum class DecimalFault : std::uint8_t { none, empty, invalid_digit, overflow };

struct DecimalParse {
    std::uint64_t value = 0;
    DecimalFault fault = DecimalFault::none;
};

// Reads left to right; the first fault met is the one reported ("+" alone is an invalid digit).
DecimalParse parse_unsigned_decimal(std::string_view text, std::uint64_t max);

// The value, or nothing on any fault.
inline std::optional<std::uint64_t> unsigned_decimal(std::string_view text, std::uint64_t max) {
    auto r = parse_unsigned_decimal(text, max);
    if (r.fault != DecimalFault::none) return std::nullopt;
    return r.value;
}

}  // namespace velk
