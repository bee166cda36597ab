/*
 * Splits a size text at its first "x" and reads both halves as 16-bit decimals, failing if either
 * half fails.
 */
#include "wire/resize_marker_size.hpp"

#include "util/decimal.hpp"

namespace velk::wire {
namespace {

std::optional<std::uint16_t> parse_u16(std::string_view text) {
    auto value = unsigned_decimal(text, 0xffff);
    if (!value) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::optional<ResizeSize> parse_resize_size(std::string_view text) {
    // In "80x24x1" the rows half is "24x1", which is not a number, so the text is refused.
    const auto x = text.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto cols = parse_u16(text.substr(0, x));
    auto rows = parse_u16(text.substr(x + 1));
    if (!cols || !rows) return std::nullopt;
    return ResizeSize{*cols, *rows};
}

}  // namespace velk::wire
