#include "util/uuid.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "util/error.hpp"
#include "util/random.hpp"
#include "util/utf8.hpp"

namespace velk {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kFailurePrefix = "UUID parsing failed: ";

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static_assert(std::endian::native == std::endian::little, "digits are read in little-endian words");

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
std::uint64_t load4(const unsigned char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Eight hex digits (the first in the lowest byte) as the four bytes they spell, in text order in the
// low half of `out`, all eight at once; false if any is no hex digit. Bytes below 0x80 do not carry
// into the next one when a bound below 0x80 is added, so each byte's high bit tells whether it reached it.
bool hex8(std::uint64_t w, std::uint64_t& out) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = ones * 0x80;
    auto at_least = [](std::uint64_t x, unsigned char bound) { return (x + ones * (0x80 - bound)) & highs; };
    const std::uint64_t folded = w | ones * 0x20;
    const std::uint64_t digit = at_least(w, '0') & ~at_least(w, '9' + 1);
    const std::uint64_t letter = at_least(folded, 'a') & ~at_least(folded, 'f' + 1);
    if ((w & highs) || (digit | letter) != highs) return false;
    std::uint64_t n = (w & ones * 0x0F) + (letter >> 7) * 9;
    n = ((n << 4) | (n >> 8)) & 0x00FF00FF00FF00FFull;
    n = (n | (n >> 8)) & 0x0000FFFF0000FFFFull;
    out = (n | (n >> 16)) & 0xFFFFFFFFull;
    return true;
}

// Reads 32 hex digits, with hyphens at 8, 13, 18 and 23 in the 36-character form.
std::optional<Uuid> decode_digits(std::string_view s, bool hyphenated) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::uint64_t words[4];
    if (hyphenated) {
        if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return std::nullopt;
        words[0] = load8(p);
        words[1] = load4(p + 9) | load4(p + 14) << 32;
        words[2] = load4(p + 19) | load4(p + 24) << 32;
        words[3] = load8(p + 28);
    } else {
        for (std::size_t i = 0; i < 4; ++i) words[i] = load8(p + 8 * i);
    }
    std::uint64_t quads[4];
    bool ok = true;
    for (std::size_t i = 0; i < 4; ++i) ok &= hex8(words[i], quads[i]);
    if (!ok) return std::nullopt;
    // Two stores of eight bytes, not four of four, which a 16-byte copy of the id would wait on.
    const std::uint64_t halves[2] = {quads[0] | quads[1] << 32, quads[2] | quads[3] << 32};
    Uuid id;
    std::memcpy(id.bytes.data(), halves, 16);
    return id;
}

// Length in bytes of the UTF-8 sequence starting at s[i], or 0 if it is malformed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return len;
}

// Explains why `text` fits none of the accepted forms.
std::string failure_reason(std::string_view text) {
    if (!is_valid_utf8(text)) return "failed to parse a UUID";

    std::string_view rest = text;
    std::size_t offset = 0;
    bool plain = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        rest = text.substr(1, text.size() - 2);
        offset = 1;
    } else if (text.starts_with(kUrnPrefix)) {
        rest = text.substr(kUrnPrefix.size());
        offset = kUrnPrefix.size();
    } else {
        plain = true;
    }

    std::size_t hyphens = 0;
    std::array<std::size_t, 4> hyphen_at{};
    for (std::size_t i = 0; i < rest.size();) {
        std::size_t len = utf8_length(rest, i);
        char c = rest[i];
        if (len == 1 && c == '-') {
            if (hyphens < 4) hyphen_at[hyphens] = i;
            ++hyphens;
        } else if (len != 1 || hex_value(static_cast<unsigned char>(c)) < 0) {
            return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                   "[0-9a-fA-F-], found `" +
                   std::string(rest.substr(i, len)) + "` at " + std::to_string(i + offset + 1);
        }
        i += len;
    }

    if (hyphens == 0 && plain) {
        return "invalid length: expected length 32 for simple format, found " + std::to_string(text.size());
    }
    if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);

    // Groups 0-3 are judged by where their closing hyphen stands; if all stand right, group 4
    // has the wrong length.
    static constexpr std::size_t kGroupStart[5] = {0, 9, 14, 19, 24};
    static constexpr std::size_t kGroupLength[5] = {8, 4, 4, 4, 12};
    std::size_t group = 4;
    std::size_t found = rest.size() - kGroupStart[4];
    for (std::size_t g = 0; g < 4; ++g) {
        if (hyphen_at[g] != kGroupStart[g + 1] - 1) {
            group = g;
            found = hyphen_at[g] - kGroupStart[g];
            break;
        }
    }
    return "invalid group length in group " + std::to_string(group) + ": expected " +
           std::to_string(kGroupLength[group]) + ", found " + std::to_string(found);
}

}  // namespace

std::optional<Uuid> Uuid::try_parse(std::string_view text, std::string* reason) {
    std::optional<Uuid> id;
    switch (text.size()) {
        case 32: id = decode_digits(text, false); break;
        case 36: id = decode_digits(text, true); break;
        case 38:
            if (text.front() == '{' && text.back() == '}') id = decode_digits(text.substr(1, 36), true);
            break;
        case 45:
            if (text.starts_with(kUrnPrefix)) id = decode_digits(text.substr(9), true);
            break;
        default: break;
    }
    if (!id && reason) *reason = failure_reason(text);
    return id;
}

Uuid Uuid::parse(std::string_view text) {
    std::string reason;
    if (auto id = try_parse(text, &reason)) return *id;
    throw Error(std::string(kFailurePrefix) + reason);
}

Uuid Uuid::new_v4() {
    Uuid id;
    fill_random(id.bytes);
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return id;
}

bool Uuid::is_nil() const {
    for (auto b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::string Uuid::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

void Uuid::append_to(std::string& out) const {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[36];
    char* p = text;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        *p++ = kDigits[bytes[i] >> 4];
        *p++ = kDigits[bytes[i] & 0x0F];
    }
    out.append(text, sizeof text);
}

}  // namespace velk

std::size_t std::hash<velk::Uuid>::operator()(const velk::Uuid& id) const noexcept {
    // Random ids are already well mixed; fold the two halves together.
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
