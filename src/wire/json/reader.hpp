#pragma once
// The JSON text reader. It follows the wire protocol's reader to the byte: the same syntax
// failure texts, the same positions (" at line L column C"), a nesting limit of 127 levels.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Low-level reader; the envelope decoders drive it directly to buffer members around the tag.
// What it reads lives in `arena` or in `text`.
class Reader {
public:
    Reader(std::string_view text, Arena& arena) : text_(text), arena_(arena) {}

    // Skips whitespace; the next byte or nothing at the end.
    std::optional<char> parse_whitespace();
    std::optional<char> peek() const {
        return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
    }
    void eat() { ++pos_; }
    std::size_t index() const { return pos_; }

    // A whole value (arrays and objects count against the nesting limit).
    Node parse_value();
    // The string after its opening quote has been eaten.
    std::string_view parse_string_body();
    // A string value for an identifier (tag): a JSON string, else "invalid type: …, expected
    // <expected>" at the reader's position.
    std::string_view parse_identifier(std::string_view expected);
    void parse_object_colon();
    // Moves to the next array element / object key; false at the closing bracket (not eaten).
    bool seq_next(bool& first);
    bool map_next_key(bool& first, std::string_view& key);
    [[noreturn]] void fail_here(std::string message) const;

    // The value at the cursor is of the wrong kind: parse it (scalars only) and fail.
    [[noreturn]] void fail_invalid_type(std::string_view expected);

    // Nesting limit around one array or object level.
    void enter();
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

    std::string_view text_;
    Arena& arena_;
    std::string unescaped_;  // a string with escapes, before it goes to the arena
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
};

}  // namespace velk::json
