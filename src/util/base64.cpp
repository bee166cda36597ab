/*
 * Encodes bytes as padded base64 and decodes it strictly, naming the first problem found. The
 * three public decoders share decode_into, which turns whole groups of four symbols into three
 * bytes, then handles the last group apart because only that one may hold padding. It returns a
 * message on failure, which the callers store, return or throw, and none of them hands out the
 * bytes decoded up to that point.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include "util/error.hpp"

namespace velk {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// Built at compile time with an entry for each byte value, so a lookup needs no range check.
// Symbols map to 0 to 63, which 0xFF cannot be mistaken for; '=' stays invalid, so padding before
// the last group is rejected.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr auto kDecode = make_decode_table();

// Where char is signed, a byte from 0x80 up would be a negative index without the cast.
std::uint8_t decode_value(char c) { return kDecode[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(std::size_t index, char c) {
    return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(index) +
           ".";
}

// How often a caller hears how far the decoding got.
constexpr std::size_t kProgressStep = 1 << 20;

// Decodes into `out` (bytes appended); the failure's message, or nothing.
template <typename Out>
std::optional<std::string> decode_into(std::string_view text, Out& out,
                                       const std::function<void(std::size_t)>& decoded = {}) {
    auto fail = [](std::string message) -> std::optional<std::string> { return message; };
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;

    // A stray trailing byte (typically a line break) is reported as such, not as a length error.
    if (rem == 1 && text.back() != kPad && decode_value(text.back()) == kInvalid) {
        // "QUJD" and a line feed give "Invalid symbol 10, offset 4."
        return fail(invalid_symbol(len - 1, text.back()));
    }

    // Every group but the last is decoded here; the last may hold padding.
    std::size_t body = len - rem;
    // With no remainder the last full group is held back: 8 characters leave a body of 4, and so
    // do 6.
    if (rem == 0 && body >= 4) body -= 4;

    out.reserve(out.size() + len / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        // The step is a multiple of 4, so `i` lands on it exactly. The first report comes at
        // 1048576, and none is made for the end of the text.
        if (i % kProgressStep == 0 && i > 0 && decoded) decoded(i);
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = decode_value(text[i + k]);
            if (v == kInvalid) return fail(invalid_symbol(i + k, text[i + k]));
            // Four symbols of 6 bits make 24: "QUJD" is 16, 20, 9, 3, giving 0x414243, the bytes
            // "ABC".
            n = n << 6 | v;
        }
        out.push_back(static_cast<typename Out::value_type>(n >> 16));
        out.push_back(static_cast<typename Out::value_type>(n >> 8 & 0xFF));
        out.push_back(static_cast<typename Out::value_type>(n & 0xFF));
    }

    // The final group: up to four characters.
    std::uint32_t n = 0;
    std::size_t symbols = 0;
    std::size_t pads = 0;
    std::size_t first_pad = 0;
    char last_symbol = 0;
    for (std::size_t i = body; i < len; ++i) {
        char c = text[i];
        if (c == kPad) {
            // A byte needs at least two symbols, so padding cannot start sooner: "A===" fails at
            // offset 1.
            if (i - body < 2) return fail(invalid_symbol(i, c));
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // A symbol after padding is blamed on the first pad: "QQ=A" reports symbol 61 at offset 2.
        if (pads > 0) return fail(invalid_symbol(first_pad, kPad));
        std::uint8_t v = decode_value(c);
        if (v == kInvalid) return fail(invalid_symbol(i, c));
        // Symbols fill the word from the top, at shifts 26, 20, 14 and 8, so the bytes are read
        // from the same place however many there are.
        n |= static_cast<std::uint32_t>(v) << (26 - 6 * symbols);
        last_symbol = c;
        ++symbols;
    }
    // Empty text passes and decodes to nothing. A lone fifth symbol, as in "QUJDQ", reports length
    // 5.
    if (len > 0 && symbols < 2) return fail("Invalid input length: " + std::to_string(body + symbols));
    // Padding is required, not optional: "QQ==" passes, "QQ" does not.
    if ((pads + symbols) % 4 != 0) return fail("Invalid padding");

    // Bits of the last symbol beyond the last whole byte must be zero (canonical encoding).
    std::size_t tail_bytes = symbols * 6 / 8;
    // "QQ==" gives 0x41000000, whose lower 24 bits are zero. "QR==" gives 0x41100000 and is
    // refused, so two texts cannot decode to the same byte. Zero tail bytes get their own case for
    // empty text.
    std::uint32_t unused_mask = tail_bytes == 0 ? ~0u : ~0u >> (tail_bytes * 8);
    if ((n & unused_mask) != 0) {
        return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(last_symbol)) + ", offset " +
                    std::to_string(body + symbols - 1) + ".");
    }
    for (std::size_t k = 0; k < tail_bytes; ++k)
        out.push_back(static_cast<typename Out::value_type>(n >> (24 - 8 * k) & 0xFF));
    return std::nullopt;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // The exact final size: 4 bytes give 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Through unsigned char first, or a byte from 0x80 up could set all the higher bits.
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out.push_back(kAlphabet[n >> 18 & 63]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(kAlphabet[n >> 6 & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    if (std::size_t left = bytes.size() - i; left > 0) {
        // The missing bytes count as zero, which is what the decoder's check of the unused bits
        // expects: a lone 0x41 becomes "QQ==".
        std::uint32_t n = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
        out.push_back(kAlphabet[n >> 18 & 63]);
        out.push_back(kAlphabet[n >> 12 & 63]);
        out.push_back(left == 2 ? kAlphabet[n >> 6 & 63] : kPad);
        out.push_back(kPad);
    }
    return out;
}

std::optional<std::string> try_base64_decode(std::string_view text, std::string* reason) {
    std::string out;
    auto failed = decode_into(text, out);
    if (!failed) return out;
    if (reason) *reason = std::move(*failed);
    return std::nullopt;
}

std::optional<std::string> base64_decode_to(std::string_view text, std::vector<std::uint8_t>& out,
                                            const std::function<void(std::size_t)>& decoded) {
    // Cleared here and again on failure, so the caller finds neither its old bytes nor a partial
    // result.
    out.clear();
    auto failed = decode_into(text, out, decoded);
    if (failed) out.clear();
    return failed;
}

std::string base64_decode(std::string_view text) {
    std::string reason;
    if (auto bytes = try_base64_decode(text, &reason)) return std::move(*bytes);
    throw Error(std::move(reason));
}

}  // namespace velk
