/*
 * Reads JSON text by recursive descent into a tree of nodes and throws DecodeError with line and
 * column where the text breaks the grammar. parse_value looks at the first byte and hands over to
 * the number, string, array or object reader; the container bodies loop on seq_next or
 * map_next_key, which stop in front of the closing bracket, and end_seq or end_map takes it. They
 * share pos_, the index of the next unread byte. String views point into the text or the arena,
 * and both must outlive the tree.
 */
#include "wire/json/reader.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.hpp"
#include "wire/json/describe.hpp"
#include "wire/json/owned_text.hpp"

namespace velk::json {

// false marks the message as having no position yet; rethrow_positioned can add one later.
void fail(std::string message) { throw DecodeError(std::move(message), false); }

std::string_view syntax_text(Syntax s) {
    switch (s) {
        case Syntax::EofWhileParsingList: return "EOF while parsing a list";
        case Syntax::EofWhileParsingObject: return "EOF while parsing an object";
        case Syntax::EofWhileParsingString: return "EOF while parsing a string";
        case Syntax::EofWhileParsingValue: return "EOF while parsing a value";
        case Syntax::ExpectedColon: return "expected `:`";
        case Syntax::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case Syntax::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case Syntax::ExpectedSomeIdent: return "expected ident";
        case Syntax::ExpectedSomeValue: return "expected value";
        case Syntax::ExpectedDoubleQuote: return "expected `\"`";
        case Syntax::InvalidEscape: return "invalid escape";
        case Syntax::InvalidNumber: return "invalid number";
        case Syntax::NumberOutOfRange: return "number out of range";
        case Syntax::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case Syntax::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::KeyMustBeAString: return "key must be a string";
        case Syntax::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
        case Syntax::TrailingComma: return "trailing comma";
        case Syntax::TrailingCharacters: return "trailing characters";
        case Syntax::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case Syntax::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "";
}

Node parse(std::string_view text, Arena& arena) {
    Reader r(text, arena);
    Node n = r.parse_value();
    r.end();
    return n;
}

Value parse(std::string_view text) {
    Arena arena;
    // The copy is made while the arena still exists; its nodes would dangle after the return.
    return to_value(parse(text, arena));
}

Reader::Reader(OwnedText& text, Arena& arena)
    : text_(text.data(), text.size()), arena_(arena), writable_(text.data()) {}

std::string Reader::position_text(std::size_t index) const {
    std::size_t line = 1, line_start = 0;
    auto rewritten = rewritten_lines_.begin();
    for (std::size_t i = 0; i < index; ++i) {
        if (rewritten != rewritten_lines_.end() && i == rewritten->first) {
            // second is one past the rewritten bytes, and the loop's ++i adds the one taken off
            // here. Strings are read front to back, so the ranges are in ascending order and one
            // iterator is enough.
            i = rewritten->second - 1;
            ++rewritten;
            continue;
        }
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

void Reader::error(Syntax s) const { throw DecodeError(std::string(syntax_text(s)) + position_text(pos_), true); }

void Reader::peek_error(Syntax s) const {
    // The offending byte has been looked at but not consumed, so the index is one further than in
    // error, and at the end of the text it stays at the size.
    throw DecodeError(std::string(syntax_text(s)) + position_text(std::min(pos_ + 1, text_.size())), true);
}

void Reader::rethrow_positioned(const DecodeError& e) const {
    if (e.positioned()) throw e;
    throw DecodeError(e.message() + position_text(pos_), true);
}

// The first letter is already consumed. What follows the word is not looked at: in nullx the x is
// left for the caller's next check, such as end.
void Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= text_.size()) error(Syntax::EofWhileParsingValue);
        char c = text_[pos_++];
        if (c != expected) error(Syntax::ExpectedSomeIdent);
    }
}

Node Reader::parse_value() {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingValue);
    switch (*peek) {
        case 'n':
            eat();
            parse_ident("ull");
            return Node();
        case 't':
            eat();
            parse_ident("rue");
            return Node::boolean(true);
        case 'f':
            eat();
            parse_ident("alse");
            return Node::boolean(false);
        case '-': eat(); return parse_number(false);
        case '"': eat(); return Node::string(parse_string_body());
        case '[': {
            enter();
            eat();
            Node v = parse_array_body();
            leave();
            end_seq();
            return v;
        }
        case '{': {
            enter();
            eat();
            Node v = parse_object_body();
            leave();
            end_map();
            return v;
        }
        default:
            // The digit stays unread here, while the minus above was eaten; the argument tells
            // parse_number which of the two holds.
            if (*peek >= '0' && *peek <= '9') return parse_number(true);
            peek_error(Syntax::ExpectedSomeValue);
    }
}

// True means an element is expected at pos_. In [1,2] the first call clears first at the 1, the
// second eats the comma and stops at the 2, the third sees ] and gives false. In [,1] the first
// call also gives true, and parse_value then rejects the comma.
bool Reader::seq_next(bool& first) {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingList);
    if (*peek == ']') return false;
    if (*peek == ',' && !first) {
        eat();
        peek = parse_whitespace();
        if (!peek) peek_error(Syntax::EofWhileParsingValue);
        if (*peek == ']') peek_error(Syntax::TrailingComma);
        return true;
    }
    if (first) {
        first = false;
        return true;
    }
    peek_error(Syntax::ExpectedListCommaOrEnd);
}

namespace {
// Bytes that end a plain run inside a string: the quote, the backslash and control characters.
constexpr auto string_stops = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

// Index of the first quote, backslash, control or non-ASCII byte at or after `i` (else `n`),
// sixteen bytes at a time where SSE2 is there (most strings end within the first sixteen), then
// eight. In each word no byte below the first such one is flagged, so the lowest flag is that byte.
[[gnu::always_inline]] inline std::size_t plain_ascii_end(const unsigned char* bytes, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (i + 16 <= n) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        // Signed: a byte with its high bit set is below the space too.
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, slash)), _mm_cmplt_epi8(w, space));
        // Bit k of the mask stands for byte k, so the number of trailing zeros is the offset of
        // the first stop.
        if (const int flags = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(flags));
        i += 16;
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, bytes + i, 8);
        const std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        // Subtracting 0x20 borrows into the high bit of a control byte; the XORs turn a quote or
        // backslash into 0, and taking 1 off gives 0xFF there; w itself flags non-ASCII. A borrow
        // runs only towards higher bytes, so a false flag can only lie above a true one.
        const std::uint64_t stop = ((w - ones * 0x20) | (quote - ones) | (slash - ones) | w) & highs;
        // Eight bits per byte: a flag at bit 31 gives byte 3. This counts on the text's first byte
        // being the lowest of w, as it is on little-endian machines.
        if (stop) return i + static_cast<std::size_t>(__builtin_ctzll(stop) >> 3);
        i += 8;
    }
    while (i < n && !string_stops[bytes[i]] && bytes[i] < 0x80) ++i;
    return i;
}
}  // namespace

bool Reader::map_next_key(bool& first, std::string_view& key) {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingObject);
    if (*peek == '}') return false;
    if (*peek == ',' && !first) {
        eat();
        peek = parse_whitespace();
    } else if (first) {
        // A comma straight after the { comes through here and fails below as a key that is not a
        // string.
        first = false;
    } else {
        peek_error(Syntax::ExpectedObjectCommaOrEnd);
    }
    if (!peek) peek_error(Syntax::EofWhileParsingValue);
    if (*peek == '}') peek_error(Syntax::TrailingComma);
    if (*peek != '"') peek_error(Syntax::KeyMustBeAString);
    eat();
    // A plain ASCII key (nearly all of them) is found without the general string reader.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t i = plain_ascii_end(bytes, pos_, text_.size());
    // Any other stop (escape, non-ASCII byte, control byte, end of text) leaves pos_ just behind
    // the opening quote, so parse_string_body reads the key again from its start.
    if (i < text_.size() && bytes[i] == '"') {
        key = text_.substr(pos_, i - pos_);
        pos_ = i + 1;
    } else {
        key = parse_string_body();
    }
    return true;
}

namespace {

// Members and elements of the objects and arrays being read, on one stack per thread, so each
// container goes to the arena once at its final size.
template <typename T>
std::vector<T>& scratch() {
    thread_local std::vector<T> stack;
    return stack;
}

// Truncates the stack back to where one container began, also when reading it fails; a stack
// grown by one huge container gives its memory back.
template <typename T>
class ScratchFrame {
public:
    // Nested containers push above base_ on the same stack. For [1,[2,3]] the inner frame starts
    // at base_ 1, copies 2 and 3 to the arena and cuts the stack back to 1 before the outer frame
    // pushes the finished inner array.
    ScratchFrame() : stack_(scratch<T>()), base_(stack_.size()) {}
    ~ScratchFrame() {
        stack_.resize(base_);
        // Only the outermost frame may swap the stack away, since a nested one would drop the
        // elements of the containers around it. kKeep counts elements, not bytes.
        if (base_ == 0 && stack_.capacity() > kKeep) std::vector<T>().swap(stack_);
    }
    std::vector<T>& stack() { return stack_; }
    std::size_t size() const { return stack_.size() - base_; }
    const T* take(Arena& arena) { return arena.copy(stack_.data() + base_, size()); }

private:
    static constexpr std::size_t kKeep = 4096;
    std::vector<T>& stack_;
    std::size_t base_;
};

}  // namespace

Node Reader::parse_array_body() {
    ScratchFrame<Node> frame;
    bool first = true;
    while (seq_next(first)) {
        Node v = parse_value();
        frame.stack().push_back(v);
    }
    return Node::array(frame.take(arena_), frame.size());
}

Node Reader::parse_object_body() {
    ScratchFrame<NodeMember> frame;
    bool first = true;
    std::string_view key;
    while (map_next_key(first, key)) {
        parse_object_colon();
        Node v = parse_value();
        // key is still valid even if reading the value reused unescaped_, because
        // parse_string_body returns views of the text or the arena, not of that buffer. A repeated
        // key is pushed again, and Node::find returns the first.
        frame.stack().push_back(NodeMember{key, v});
    }
    return Node::object(frame.take(arena_), frame.size());
}

void Reader::fail_here(std::string message) const { throw DecodeError(std::move(message) + position_text(pos_), true); }

void Reader::parse_object_colon() {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingObject);
    if (*peek != ':') peek_error(Syntax::ExpectedColon);
    eat();
}

void Reader::end_map() {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingObject);
    if (*peek == '}') {
        eat();
        return;
    }
    if (*peek == ',') peek_error(Syntax::TrailingComma);
    peek_error(Syntax::TrailingCharacters);
}

void Reader::end_seq() {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingList);
    if (*peek == ']') {
        eat();
        return;
    }
    // Unlike end_map, this looks past the comma: 1,] is a trailing comma, while 1,2 means unread
    // elements and gives trailing characters.
    if (*peek == ',') {
        eat();
        auto next = parse_whitespace();
        if (next && *next == ']') peek_error(Syntax::TrailingComma);
    }
    peek_error(Syntax::TrailingCharacters);
}

// Consumes the } when it is next and otherwise drops the DecodeError. Another kind of exception
// would end in std::terminate, as the function is noexcept.
void Reader::end_map_quiet() noexcept {
    try {
        end_map();
    } catch (const DecodeError&) {
    }
}

void Reader::end_seq_quiet() noexcept {
    try {
        end_seq();
    } catch (const DecodeError&) {
    }
}

void Reader::end() {
    if (parse_whitespace()) peek_error(Syntax::TrailingCharacters);
}

Node Reader::parse_number(bool positive) {
    // For a negative number the minus is already eaten, so its text starts one byte back.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    if (pos_ >= text_.size()) error(Syntax::EofWhileParsingValue);
    char c = text_[pos_++];
    auto digit_at = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
    if (c == '0') {
        if (digit_at(pos_)) peek_error(Syntax::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (digit_at(pos_)) ++pos_;
    } else {
        error(Syntax::InvalidNumber);
    }
    bool is_float = false;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!digit_at(pos_)) {
            if (pos_ < text_.size()) peek_error(Syntax::InvalidNumber);
            peek_error(Syntax::EofWhileParsingValue);
        }
        while (digit_at(pos_)) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (pos_ >= text_.size()) error(Syntax::EofWhileParsingValue);
        char d = text_[pos_++];
        if (d < '0' || d > '9') error(Syntax::InvalidNumber);
        while (digit_at(pos_)) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
        const char* digits = positive ? first : first + 1;
        std::uint64_t magnitude = 0;
        auto r = std::from_chars(digits, last, magnitude);
        if (r.ec == std::errc()) {
            if (positive) return Node::u64(magnitude);
            // An integer has no negative zero, so -0 becomes a float to keep its sign.
            if (magnitude == 0) return Node::f64(-0.0);
            // 2^63 itself is allowed because the smallest int64 is -9223372036854775808. Negating
            // in unsigned arithmetic avoids a signed overflow; one further down,
            // -9223372036854775809, becomes a float.
            if (magnitude <= (std::uint64_t{1} << 63)) return Node::i64(static_cast<std::int64_t>(0 - magnitude));
            return Node::f64(-static_cast<double>(magnitude));
        }
        // Too long for 64 bits: read as a float, as the protocol's reader does.
    }
    double v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports both too large and too small this way, and strtod tells them apart:
        // 1e400 gives infinity and is an error, 1e-400 becomes a zero with the sign of the text.
        // strtod needs a terminated string, hence the copy.
        std::string copy(first, last);
        errno = 0;
        double approx = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(approx)) error(Syntax::NumberOutOfRange);
        v = positive ? 0.0 : -0.0;
    }
    return Node::f64(v);
}

// Fast path for short unsigned integers. On nullopt the number has not been consumed, so another
// reader can start on it; "42," gives 42 and leaves the comma.
std::optional<std::uint64_t> Reader::parse_plain_u64() {
    if (!parse_whitespace()) return std::nullopt;
    const char* p = text_.data() + pos_;
    const std::size_t left = text_.size() - pos_;
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (unsigned d; i < left && i < 20 && (d = static_cast<unsigned char>(p[i]) - unsigned{'0'}) <= 9; ++i)
        v = v * 10 + d;
    // Nineteen digits always fit, since 9999999999999999999 is below 2^64. The loop takes a
    // twentieth only to notice that the number is longer, and its value is discarded here. 0
    // passes; 01 is refused.
    if (i == 0 || i > 19 || (p[0] == '0' && i > 1)) return std::nullopt;
    if (i < left && (p[i] == '.' || p[i] == 'e' || p[i] == 'E')) return std::nullopt;
    pos_ += i;
    return v;
}

std::uint16_t Reader::decode_hex_escape() {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        error(Syntax::EofWhileParsingString);
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        char c = text_[pos_ + i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else {
            ok = false;
            d = 0;
        }
        n = static_cast<std::uint16_t>(n * 16 + d);
    }
    pos_ += 4;
    if (!ok) error(Syntax::InvalidEscape);
    return n;
}

namespace {
// cp must be at most 0x10FFFF and no surrogate, which parse_escape ensures. U+20AC takes the
// three-byte branch: 0x20AC >> 12 is 2, giving E2, then 82 and AC follow.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

void Reader::parse_escape(std::string& out) {
    if (pos_ >= text_.size()) error(Syntax::EofWhileParsingString);
    char c = text_[pos_++];
    switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: error(Syntax::InvalidEscape);
    }
    std::uint16_t n = decode_hex_escape();
    if (n >= 0xDC00 && n <= 0xDFFF) error(Syntax::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(out, n);
        return;
    }
    for (char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) error(Syntax::EofWhileParsingString);
        bool match = text_[pos_] == expected;
        ++pos_;
        if (!match) error(Syntax::UnexpectedEndOfHexEscape);
    }
    std::uint16_t n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error(Syntax::LoneLeadingSurrogateInHexEscape);
    // Ten bits come from each half: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
    // 0x10000 makes U+1F600.
    push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// The next quote, backslash or control byte of the string being read, where the reader then
// stands. Non-ASCII bytes on the way are noted in `seen`, to be checked as UTF-8 once the whole
// string is in.
[[gnu::always_inline]] inline std::size_t Reader::string_stop(unsigned char& seen) {
    const std::size_t n = text_.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
    std::size_t i = plain_ascii_end(bytes, pos_, n);
    while (i < n && bytes[i] >= 0x80) {
        seen = 0x80;
        i = plain_ascii_end(bytes, i + 1, n);
    }
    // Set before the check, so an unterminated string is reported at the end of the text.
    pos_ = i;
    if (i >= n) error(Syntax::EofWhileParsingString);
    return i;
}

std::string_view Reader::parse_string_body() {
    if (writable_) return unescape_in_place(pos_);
    std::string& out = unescaped_;
    out.clear();
    bool escaped = false;
    std::size_t start = pos_;
    unsigned char seen = 0;
    for (;;) {
        const std::size_t i = string_stop(seen);
        const char c = text_[i];
        if (c == '"') {
            pos_ = i + 1;
            if (!escaped) {
                const std::string_view plain = text_.substr(start, i - start);
                if ((seen & 0x80) && !is_valid_utf8(plain)) error(Syntax::InvalidUnicodeCodePoint);
                return plain;
            }
            out.append(text_.data() + start, i - start);
            // Escapes add only whole characters, so the check can be left out unless a raw
            // non-ASCII byte was seen.
            if ((seen & 0x80) && !is_valid_utf8(out)) error(Syntax::InvalidUnicodeCodePoint);
            // unescaped_ is cleared for the next string read this way, so the result moves to the
            // arena.
            return arena_.copy(std::string_view(out));
        }
        if (c == '\\') {
            escaped = true;
            out.append(text_.data() + start, i - start);
            pos_ = i + 1;
            parse_escape(out);
            start = pos_;
            continue;
        }
        pos_ = i + 1;
        error(Syntax::ControlCharacterWhileParsingString);
    }
}

// The same over an owned text: what the escapes stand for is written over them, the plain runs
// after them moved up to it (the text never grows), and the string's view is where it stood.
// Positions stay those of the text as it came: a line feed written there is skipped when lines
// are counted, and what is left behind was inside the string, where no line ended.
std::string_view Reader::unescape_in_place(std::size_t begin) {
    // For a\nb (four bytes, begin 0) the a stays, the line feed goes to index 1 and b moves from 3
    // to 2, so the view covers three bytes and pos_ passes the quote at 4.
    std::size_t start = begin;  // the plain run being read
    std::size_t end = begin;    // where the unescaped string ends
    unsigned char seen = 0;
    bool line_feed = false;
    for (;;) {
        const std::size_t i = string_stop(seen);
        // Source and target may overlap, since end trails start by only the bytes that the escapes
        // saved.
        if (end != start) std::memmove(writable_ + end, writable_ + start, i - start);
        end += i - start;
        if (line_feed) rewritten_lines_.back().second = end;
        const char c = text_[i];
        if (c == '"') {
            pos_ = i + 1;
            const std::string_view s = text_.substr(begin, end - begin);
            if ((seen & 0x80) && !is_valid_utf8(s)) error(Syntax::InvalidUnicodeCodePoint);
            return s;
        }
        if (c == '\\') {
            pos_ = i + 1;
            unescaped_.clear();
            parse_escape(unescaped_);
            std::memcpy(writable_ + end, unescaped_.data(), unescaped_.size());
            end += unescaped_.size();
            if (!line_feed && unescaped_.find('\n') != std::string::npos) {
                line_feed = true;
                // The range starts at the string's first byte, and later rounds extend its end.
                // position_text jumps over it; no raw line feed is missed that way, since one
                // inside a string is an error.
                rewritten_lines_.emplace_back(begin, end);
            }
            if (line_feed) rewritten_lines_.back().second = end;
            start = pos_;
            continue;
        }
        pos_ = i + 1;
        error(Syntax::ControlCharacterWhileParsingString);
    }
}

std::string_view Reader::parse_identifier(std::string_view expected) {
    auto peek = parse_whitespace();
    if (!peek) peek_error(Syntax::EofWhileParsingValue);
    if (*peek != '"') fail_invalid_type(expected);
    eat();
    return parse_string_body();
}

// Ends in an exception on each path. A scalar is read in full first, so a malformed one reports
// its own syntax error and the position falls behind a good one; for [ and { only the kind is
// named and the position stays in front.
void Reader::fail_invalid_type(std::string_view expected) {
    auto peek = parse_whitespace();
    char c = peek ? *peek : '\0';
    std::string found;
    switch (c) {
        case 'n':
            eat();
            parse_ident("ull");
            found = "null";
            break;
        case 't':
            eat();
            parse_ident("rue");
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found = "boolean `false`";
            break;
        case '-':
            eat();
            found = describe(parse_number(false));
            break;
        case '"':
            eat();
            found = describe(Node::string(parse_string_body()));
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c >= '0' && c <= '9') {
                found = describe(parse_number(true));
                break;
            }
            peek_error(Syntax::ExpectedSomeValue);
    }
    throw DecodeError("invalid type: " + found + ", expected " + std::string(expected) + position_text(pos_), true);
}

}  // namespace velk::json
