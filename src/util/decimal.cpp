/*
 * Turns decimal text into a number digit by digit, stopping at the first fault.
 */
#include "util/decimal.hpp"

namespace velk {

DecimalParse parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return {0, DecimalFault::empty};
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {0, DecimalFault::invalid_digit};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, DecimalFault::invalid_digit};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit > max without overflow: with max 255, value 25 and digit 6 give
        // 25 > 24, refused.
        if (digit > max || value > (max - digit) / 10) return {0, DecimalFault::overflow};
        value = value * 10 + digit;
    }
    return {value, DecimalFault::none};
}

}  // namespace velk
