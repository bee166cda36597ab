#pragma once
// The JSON text reader. It follows the wire protocol's reader to the byte: the same syntax
// failure texts, the same positions (" at line L column C"), a nesting limit of 127 levels.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/json/error.hpp"
#include "wire/json/node.hpp"
#include "wire/json/value.hpp"

namespace velk::json {

enum class Syntax : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    ExpectedDoubleQuote,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    TrailingComma,
    TrailingCharacters,
    UnexpectedEndOfHexEscape,
    RecursionLimitExceeded,
};

std::string_view syntax_text(Syntax s);

// Parses one complete text into a Value (whitespace around it allowed).
Value parse(std::string_view text);
// The same into a tree that lives in `arena` and `text`.
Node parse(std::string_view text, Arena& arena);

// Whether n bytes are the same, in word loads: keys are short, and a call would cost more.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    auto load8 = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    auto load4 = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 < n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// A member key as compact text has it after a comma, `,"name":`, with its first and its last
// eight bytes as words (a shorter key: its bytes, masked), so that map_next_key_is compares one
// or two loads for most keys.
struct KeyText {
    static_assert(std::endian::native == std::endian::little, "words are built in little-endian order");
    template <std::size_t N>
    constexpr KeyText(const char (&t)[N]) : KeyText(std::string_view(t, N - 1)) {}
    constexpr explicit KeyText(std::string_view t) : text(t) {
        for (std::size_t i = 0; i < 8 && i < t.size(); ++i) {
            head |= std::uint64_t{static_cast<unsigned char>(t[i])} << (8 * i);
            mask |= std::uint64_t{0xFF} << (8 * i);
            if (t.size() > 8) tail |= std::uint64_t{static_cast<unsigned char>(t[t.size() - 8 + i])} << (8 * i);
        }
    }
    std::string_view name() const { return text.substr(2, text.size() - 4); }

    std::string_view text;
    std::uint64_t head = 0, mask = 0, tail = 0;
};

class OwnedText;

// Low-level reader; the envelope and typed decoders drive it directly to read members as they come.
// What it reads lives in `arena` or in `text`.
class Reader {
public:
    Reader(std::string_view text, Arena& arena) : text_(text), arena_(arena) {}
    // Over a text the decode owns: a string with escapes is unescaped where it stands, its view
    // into the text like any other's (nothing goes to the arena).
    Reader(OwnedText& text, Arena& arena);

    // Skips whitespace; the next byte or nothing at the end.
    [[gnu::always_inline]] std::optional<char> parse_whitespace() {
        const std::size_t n = text_.size();
        for (std::size_t i = pos_; i < n; ++i) {
            const char c = text_[i];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
                pos_ = i;
                return c;
            }
        }
        pos_ = n;
        return std::nullopt;
    }
    std::optional<char> peek() const { return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt; }
    void eat() { ++pos_; }
    std::size_t index() const { return pos_; }
    Arena& arena() const { return arena_; }

    // A whole value (arrays and objects count against the nesting limit).
    Node parse_value();
    // The word (`true`, `false`) after any whitespace: eaten, and true; else only whitespace moves.
    bool eat_word(std::string_view word) {
        const auto peek = parse_whitespace();
        if (!peek || *peek != word[0] || text_.size() - pos_ < word.size() ||
            !same_bytes(text_.data() + pos_, word.data(), word.size()))
            return false;
        pos_ += word.size();
        return true;
    }
    // An unsigned integer after any whitespace when it can be nothing else (at most 19 digits, no
    // leading zero, no fraction or exponent); else only whitespace moves.
    std::optional<std::uint64_t> parse_plain_u64();
    // A value nobody reads: checked like any other, then dropped.
    void skip_value() { (void)parse_value(); }
    // The string after its opening quote has been eaten.
    std::string_view parse_string_body();
    // A string value for an identifier (tag): a JSON string, else "invalid type: …, expected
    // <expected>" at the reader's position.
    std::string_view parse_identifier(std::string_view expected);
    void parse_object_colon();
    // Moves to the next array element / object key; false at the closing bracket (not eaten).
    bool seq_next(bool& first);
    bool map_next_key(bool& first, std::string_view& key);
    // Moves past the next member's key and its colon if the text there is exactly `key` (without
    // its comma when first), the compact form writers send; else nothing moves.
    bool map_next_key_is(bool& first, const KeyText& key) {
        // The first key has no comma before it: compared from the byte before, which is masked.
        const std::size_t from = pos_ - (first ? 1 : 0), n = key.text.size();
        if (text_.size() - from < (n > 8 ? n : 8)) return false;
        const char* p = text_.data() + from;
        auto word = [](const char* at) {
            std::uint64_t w;
            std::memcpy(&w, at, 8);
            return w;
        };
        const std::uint64_t mask = first ? key.mask & ~std::uint64_t{0xFF} : key.mask;
        if ((word(p) & mask) != (key.head & mask)) return false;
        if (n > 8 && (word(p + n - 8) != key.tail || (n > 16 && !same_bytes(p + 8, key.text.data() + 8, n - 16))))
            return false;
        pos_ = from + n;
        first = false;
        return true;
    }
    [[noreturn]] void fail_here(std::string message) const;

    // The value at the cursor is of the wrong kind: parse it (scalars only) and fail.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Nesting limit around one array or object level.
    void enter() {
        if (--remaining_depth_ == 0) peek_error(Syntax::RecursionLimitExceeded);
    }
    void leave() { ++remaining_depth_; }

    // End of an object or array (after its members); errors as the protocol reader reports them.
    void end_map();
    void end_seq();
    // Same, but swallowing the error: used after a failed visit only to move the position.
    void end_map_quiet() noexcept;
    void end_seq_quiet() noexcept;
    // Only whitespace may follow.
    void end();

    [[noreturn]] void error(Syntax s) const;       // position after the last byte read
    [[noreturn]] void peek_error(Syntax s) const;  // position of the next byte
    // Appends the current position to a failure that has none yet.
    [[noreturn]] void rethrow_positioned(const DecodeError& e) const;
    std::string position_text(std::size_t index) const;

private:
    Node parse_number(bool positive);
    void parse_ident(std::string_view rest);
    void parse_escape(std::string& out);
    std::uint16_t decode_hex_escape();
    Node parse_array_body();
    Node parse_object_body();

    std::size_t string_stop(unsigned char& seen);
    std::string_view unescape_in_place(std::size_t begin);

    std::string_view text_;
    Arena& arena_;
    std::string unescaped_;  // a string with escapes before it goes to the arena (over an owned text: one escape's)
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
    // Over an owned text: where strings are unescaped, and the stretches of it, in order, where
    // an unescaped line feed now stands (no line of the text ends there).
    char* writable_ = nullptr;
    std::vector<std::pair<std::size_t, std::size_t>> rewritten_lines_;
};

}  // namespace velk::json
