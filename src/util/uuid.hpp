#pragma once
// UUIDs: parsing in the four accepted text forms, lower-case hyphenated output, random v4.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts 32 hex digits, the hyphenated form, the braced form and "urn:uuid:" + hyphenated,
    // hex digits of either case. Throws velk::Error("UUID parsing failed: …") otherwise.
    static Uuid parse(std::string_view text);
    static Uuid new_v4();
    static Uuid nil() { return Uuid{}; }

    bool is_nil() const;
    // 36 lower-case characters with hyphens.
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace velk
