#pragma once
// UUIDs: parsing in the four accepted text forms, lower-case hyphenated output, random v4.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Accepts 32 hex digits, the hyphenated form, the braced form and "urn:uuid:" + hyphenated,
    // hex digits of either case. Throws velk::Error("UUID parsing failed: <reason>") otherwise.
    static Uuid parse(std::string_view text);
    // Same forms; on failure returns nullopt and, when `reason` is given, stores the bare reason
    // (the text after "UUID parsing failed: ") there.
    static std::optional<Uuid> try_parse(std::string_view text, std::string* reason = nullptr);
    static Uuid new_v4();
    static Uuid nil() { return Uuid{}; }

    bool is_nil() const;
    // 36 lower-case characters with hyphens.
    std::string to_string() const;
    // The same appended to `out`.
    void append_to(std::string& out) const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace velk

template <>
struct std::hash<velk::Uuid> {
    std::size_t operator()(const velk::Uuid& id) const noexcept;
};
