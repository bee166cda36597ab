#pragma once
// Cells, colours and rows of the emulated screen.
#include <bit>
#include <cstdint>
#include <vector>

namespace velk::term {

// Named colours: the 16 ANSI colours first, then the terminal's special colours.
enum class NamedColor : std::uint8_t {
    black = 0,
    red,
    green,
    yellow,
    blue,
    magenta,
    cyan,
    white,
    bright_black,
    bright_red,
    bright_green,
    bright_yellow,
    bright_blue,
    bright_magenta,
    bright_cyan,
    bright_white,
    foreground,
    background,
    cursor,
    dim_black,
    dim_red,
    dim_green,
    dim_yellow,
    dim_blue,
    dim_magenta,
    dim_cyan,
    dim_white,
    bright_foreground,
    dim_foreground,
};

struct Color {
    enum class Kind : std::uint8_t { named, indexed, rgb };
    Kind kind = Kind::named;
    // Named and indexed colours keep their number in `r`.
    std::uint8_t r = static_cast<std::uint8_t>(NamedColor::foreground);
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    static constexpr Color named(NamedColor n) { return {Kind::named, static_cast<std::uint8_t>(n), 0, 0}; }
    static constexpr Color indexed(std::uint8_t n) { return {Kind::indexed, n, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::rgb, r, g, b}; }
    static constexpr Color default_fg() { return named(NamedColor::foreground); }
    static constexpr Color default_bg() { return named(NamedColor::background); }

    constexpr std::uint32_t bits() const { return std::bit_cast<std::uint32_t>(*this); }
    friend constexpr bool operator==(const Color& a, const Color& b) { return a.bits() == b.bits(); }
};

enum class Underline : std::uint8_t { none = 0, single, double_, curly, dotted, dashed };

// How a cell takes part in a double-width character.
enum class WidthKind : std::uint8_t {
    normal = 0,
    wide,            // holds a double-width character
    spacer,          // right half of a wide character
    leading_spacer,  // left empty at a row's end because a wide character did not fit
};

// One screen cell in 12 bytes, since scrollback can hold hundreds of thousands of rows: the
// character and its style share one word, and the width kind rides in the spare high bits of the
// foreground colour's kind.
class Cell {
public:
    static constexpr std::uint32_t bold = 1u << 21;
    static constexpr std::uint32_t dim = 1u << 22;
    static constexpr std::uint32_t italic = 1u << 23;
    static constexpr std::uint32_t inverse = 1u << 24;
    static constexpr std::uint32_t hidden = 1u << 25;
    static constexpr std::uint32_t strikeout = 1u << 26;
    static constexpr int underline_shift = 27;
    static constexpr std::uint32_t underline_mask = 7u << underline_shift;
    static constexpr std::uint32_t blink = 1u << 30;
    static constexpr std::uint32_t char_mask = (1u << 21) - 1;

    constexpr Cell() = default;
    constexpr Cell(char32_t ch, std::uint32_t attrs, Color fg, Color bg)
        : word_((static_cast<std::uint32_t>(ch) & char_mask) | (attrs & ~char_mask)), fg_(plain(fg)), bg_(bg) {}

    // An erased cell: blank, default style, keeping only the background of the pen.
    static constexpr Cell erased(Color bg) { return Cell(U' ', 0, Color::default_fg(), bg); }

    constexpr char32_t ch() const { return static_cast<char32_t>(word_ & char_mask); }
    constexpr std::uint32_t attrs() const { return word_ & ~char_mask; }
    constexpr bool has(std::uint32_t flag) const { return (word_ & flag) != 0; }
    constexpr Underline underline() const {
        return static_cast<Underline>((word_ & underline_mask) >> underline_shift);
    }
    constexpr WidthKind width_kind() const {
        return static_cast<WidthKind>(static_cast<std::uint8_t>(fg_.kind) >> width_shift);
    }
    constexpr bool is_spacer() const {
        auto w = width_kind();
        return w == WidthKind::spacer || w == WidthKind::leading_spacer;
    }
    constexpr Color fg() const { return plain(fg_); }
    constexpr Color bg() const { return bg_; }

    constexpr void set_ch(char32_t ch) { word_ = (word_ & ~char_mask) | (static_cast<std::uint32_t>(ch) & char_mask); }
    constexpr void set_width_kind(WidthKind w) {
        fg_.kind = static_cast<Color::Kind>((static_cast<std::uint8_t>(fg_.kind) & kind_mask) |
                                            static_cast<std::uint8_t>(static_cast<std::uint8_t>(w) << width_shift));
    }
    constexpr void set_attrs(std::uint32_t attrs) { word_ = (word_ & char_mask) | (attrs & ~char_mask); }
    constexpr void set_fg(Color c) {
        const auto width = static_cast<std::uint8_t>(static_cast<std::uint8_t>(fg_.kind) & ~kind_mask);
        fg_ = plain(c);
        fg_.kind = static_cast<Color::Kind>(static_cast<std::uint8_t>(fg_.kind) | width);
    }
    constexpr void set_bg(Color c) { bg_ = c; }

    // Untouched since the row was made: what trimmed rows leave out at their end.
    constexpr bool is_default() const { return *this == Cell(); }
    // Holds nothing visible: a space without colour, underline, strike or inverse.
    constexpr bool is_empty() const {
        return ch() == U' ' && fg_ == Color::default_fg() && bg_ == Color::default_bg() &&
               (word_ & (inverse | strikeout | underline_mask)) == 0;
    }

    friend constexpr bool operator==(const Cell& a, const Cell& b) {
        return a.word_ == b.word_ && a.fg_.bits() == b.fg_.bits() && a.bg_.bits() == b.bg_.bits();
    }

private:
    static constexpr int width_shift = 6;
    static constexpr std::uint8_t kind_mask = (1u << width_shift) - 1;
    // The colour without the width kind stored beside it.
    static constexpr Color plain(Color c) {
        c.kind = static_cast<Color::Kind>(static_cast<std::uint8_t>(c.kind) & kind_mask);
        return c;
    }

    std::uint32_t word_ = U' ';
    Color fg_ = Color::default_fg();
    Color bg_ = Color::default_bg();
};

static_assert(sizeof(Cell) == 12);

// One row. Screen rows hold exactly one cell per column; scrollback rows drop their trailing
// default cells, which read back as default cells.
struct Row {
    std::vector<Cell> cells;
    // The row's line continues on the next row (it was wrapped, not ended).
    bool wrapped = false;

    Cell at(std::size_t col) const { return col < cells.size() ? cells[col] : Cell(); }
};

}  // namespace velk::term
