/*
 * Turns a grid into text in two ways. render_rows joins wrapped grid rows into logical lines
 * without their spacer cells and hands each one to RowWriter, which lays it out again at the
 * requested width and tracks the style in force, so that SGR sequences appear only where the style
 * changes. The cursor travels as an index into its logical line until the writer knows the row and
 * column it lands on, and finish appends its placement to the last row. plain_lines reads the
 * screen rows alone, without styling or joining.
 */
#include "term/term_render.hpp"

#include <algorithm>
#include <optional>

namespace velk::term {

namespace {

// Underline is left out because it is a field of several bits holding a kind, which sgr_flags
// tests by value.
constexpr std::uint32_t sgr_flag_mask =
    Cell::bold | Cell::dim | Cell::italic | Cell::blink | Cell::inverse | Cell::hidden | Cell::strikeout;

// The style as SGR can express it: other underline kinds than single do not show.
std::uint32_t sgr_flags(const Cell& c) {
    std::uint32_t flags = c.attrs() & sgr_flag_mask;
    // Sets the whole field as an on/off mark, so append_sgr may test any of its bits.
    if (c.underline() == Underline::single) flags |= Cell::underline_mask;
    return flags;
}

bool is_plain(const Cell& c) {
    return c.fg() == Color::default_fg() && c.bg() == Color::default_bg() && sgr_flags(c) == 0;
}

// A space with a background colour or a visible attribute such as inverse is not blank, so
// add_line does not trim it.
bool is_blank(const Cell& c) { return c.ch() == U' ' && is_plain(c); }

int display_width(const Cell& c) { return c.width_kind() == WidthKind::wide ? 2 : 1; }

// Covers the no-break spaces 0xA0 and 0x202F too, so plain_lines trims them at a line's end like
// ordinary spaces.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

struct Pen {
    Color fg;
    Color bg;
    std::uint32_t flags;
    bool operator==(const Pen&) const = default;
};

void append_sgr(std::string& out, const Cell& c) {
    // The leading 0 resets first, so each sequence states the full style and nothing has to be
    // switched off singly. Bold text in named colour 1 on the default background gives
    // "\x1b[0;1;31m".
    out += "\x1b[0";
    std::uint32_t flags = sgr_flags(c);
    static constexpr std::pair<std::uint32_t, const char*> codes[] = {
        {Cell::bold, ";1"},  {Cell::dim, ";2"},     {Cell::italic, ";3"}, {Cell::underline_mask, ";4"},
        {Cell::blink, ";5"}, {Cell::inverse, ";7"}, {Cell::hidden, ";8"}, {Cell::strikeout, ";9"},
    };
    for (const auto& [flag, code] : codes) {
        if (flags & flag) out += code;
    }
    for (bool background : {false, true}) {
        SgrColorParams p = sgr_color_params(background ? c.bg() : c.fg(), background);
        for (std::uint8_t i = 0; i < p.size; ++i) {
            out.push_back(';');
            out += std::to_string(p.values[i]);
        }
    }
    out.push_back('m');
}

// Lays out logical lines into rows of at most `width` columns.
class RowWriter {
public:
    // Keeps a reference to `clusters`, which must outlive the writer.
    RowWriter(int width, const Clusters& clusters) : width_(width), clusters_(clusters) {}

    void add_line(const std::vector<Cell>& line, const std::optional<std::size_t>& cursor_index) {
        std::size_t keep = line.size();
        while (keep > 0 && is_blank(line[keep - 1])) --keep;
        // A blank line becomes a truly empty string, which finish relies on to drop such rows at
        // the end.
        if (keep == 0) {
            rows_.emplace_back();
            if (cursor_index) place_cursor(rows_.size() - 1, std::min<std::size_t>(width_, *cursor_index + 1));
            return;
        }
        start_row();
        for (std::size_t k = 0; k < keep; ++k) {
            const Cell& cell = line[k];
            int w = display_width(cell);
            // A wide cell is never split: at width 5 with 4 columns used, 4 + 2 exceeds 5 and it
            // opens a new row. The check for a non-empty row lets a wide cell at width 1 stay on
            // the row just started instead of leaving an empty one behind.
            if (row_width_ > 0 && row_width_ + w > width_) {
                end_row();
                start_row();
            }
            // Tested after the wrap, so the cursor follows its cell to the new row.
            if (cursor_index && *cursor_index == k)
                place_cursor(rows_.size() - 1, static_cast<std::size_t>(row_width_) + 1);
            write(cell);
            row_width_ += w;
        }
        end_row();
        // The cursor stands among the trimmed blanks or past the line's end. With 3 columns
        // written, keep 3 and index 5, it goes to column 3 + 2 + 1 = 6, or to the last column if
        // the row is narrower.
        if (cursor_index && *cursor_index >= keep) {
            std::size_t col = static_cast<std::size_t>(row_width_) + (*cursor_index - keep) + 1;
            place_cursor(rows_.size() - 1, std::min<std::size_t>(width_, col));
        }
    }

    std::vector<std::string> finish(bool cursor_visible) {
        while (!rows_.empty() && rows_.back().empty()) rows_.pop_back();
        if (rows_.empty()) return {};
        const std::size_t last = rows_.size() - 1;
        for (std::size_t i = 0; i < last; ++i) rows_[i] += "\r\n";
        if (cursor_row_) {
            std::string& out = rows_[last];
            // CSI F goes up to the start of an earlier row: with the last row 4 and the cursor in
            // row 1, it moves up 3.
            if (*cursor_row_ < last) {
                out += "\x1b[" + std::to_string(last - *cursor_row_) + "F";
            } else {
                // The cursor's row was among the empty ones dropped above, so line breaks lead
                // down to it again. On the last row itself the loop adds nothing.
                for (std::size_t i = last; i < *cursor_row_; ++i) out += "\r\n";
            }
            out += "\x1b[" + std::to_string(cursor_col_) + "G";
            if (!cursor_visible) out += "\x1b[?25l";
        }
        // Moves the member out, so the writer is spent after this call.
        return std::move(rows_);
    }

private:
    void place_cursor(std::size_t row, std::size_t col) {
        cursor_row_ = row;
        cursor_col_ = col;
    }

    void start_row() {
        rows_.emplace_back();
        row_width_ = 0;
        pen_.reset();
    }

    void end_row() {
        // Ends each row in the default style, so no colour runs over into the next row and each
        // row can be shown by itself.
        if (pen_) rows_.back() += "\x1b[0m";
        pen_.reset();
    }

    void write(const Cell& cell) {
        std::string& out = rows_.back();
        if (is_plain(cell)) {
            if (pen_) {
                out += "\x1b[0m";
                pen_.reset();
            }
        } else {
            Pen pen{cell.fg(), cell.bg(), sgr_flags(cell)};
            // An empty pen_ differs from any Pen, so the first styled cell after plain text always
            // writes its sequence.
            if (pen_ != pen) {
                append_sgr(out, cell);
                pen_ = pen;
            }
        }
        clusters_.append_utf8(out, cell.ch());
    }

    int width_;
    const Clusters& clusters_;
    std::vector<std::string> rows_;
    int row_width_ = 0;
    // Style in force at the end of the current row; empty means the default style.
    std::optional<Pen> pen_;
    // Row counted from 0, column from 1 as CSI G expects; no row means no cursor was placed.
    std::optional<std::size_t> cursor_row_;
    std::size_t cursor_col_ = 0;
};

}  // namespace

SgrColorParams sgr_color_params(Color color, bool background) {
    SgrColorParams p;
    // Colour 1 as foreground gives 31; colour 9 as background gives 100 + 1 = 101.
    auto base = [&](int n) {
        // 0-7 and 8-15 in the normal and bright ranges.
        int code = n < 8 ? (background ? 40 : 30) + n : (background ? 100 : 90) + (n - 8);
        p.values[0] = static_cast<std::uint8_t>(code);
        p.size = 1;
    };
    switch (color.kind) {
        case Color::Kind::named: {
            int n = color.r;
            int dim_black = static_cast<int>(NamedColor::dim_black);
            // The dim colours share the codes of the normal ones: dim_black + 1 as foreground
            // gives 31. Other named values leave the size 0, so append_sgr adds nothing for them.
            if (n < 16)
                base(n);
            else if (n >= dim_black && n <= static_cast<int>(NamedColor::dim_white))
                base(n - dim_black);
            break;
        }
        case Color::Kind::indexed:
            if (color.r < 16) {
                base(color.r);
            } else {
                // Index 200 as foreground gives 38;5;200; the zeros lie beyond `size`.
                p.values = {static_cast<std::uint8_t>(background ? 48 : 38), 5, color.r, 0, 0};
                p.size = 3;
            }
            break;
        case Color::Kind::rgb:
            p.values = {static_cast<std::uint8_t>(background ? 48 : 38), 2, color.r, color.g, color.b};
            p.size = 5;
            break;
    }
    return p;
}

std::vector<std::string> render_rows(const Grid& grid, const Clusters& clusters, bool cursor_visible,
                                     std::uint16_t width) {
    RowWriter writer(std::max<int>(1, width), clusters);
    const auto& history = grid.history();
    const std::size_t total = history.size() + static_cast<std::size_t>(grid.lines());
    const std::size_t cursor_row = history.size() + static_cast<std::size_t>(grid.cursor.line);
    const auto cursor_col = static_cast<std::size_t>(grid.cursor.col);

    std::vector<Cell> line;
    std::optional<std::size_t> cursor_index;
    bool open = false;
    for (std::size_t i = 0; i < total; ++i) {
        const bool in_history = i < history.size();
        const Row& row = in_history ? history[i] : grid.row(static_cast<int>(i - history.size()));
        // Trimmed scrollback rows end in default cells; only a continued row needs them back.
        std::size_t limit = in_history && !row.wrapped ? row.cells.size() : static_cast<std::size_t>(grid.cols());
        for (std::size_t c = 0; c < limit; ++c) {
            // Taken before the spacer test, so a cursor on a spacer gets the index of the next
            // cell kept.
            if (i == cursor_row && c == cursor_col) cursor_index = line.size();
            Cell cell = row.at(c);
            if (!cell.is_spacer()) line.push_back(cell);
        }
        // A wrapped row goes on in the next one, so the line and cursor index gathered so far are
        // carried over.
        open = row.wrapped;
        if (!open) {
            writer.add_line(line, cursor_index);
            line.clear();
            cursor_index.reset();
        }
    }
    // The last row may itself be marked as wrapped; its line would otherwise be lost.
    if (open && !line.empty()) writer.add_line(line, cursor_index);
    return writer.finish(cursor_visible);
}

std::vector<std::string> plain_lines(const Grid& grid, const Clusters& clusters) {
    std::vector<std::string> lines;
    lines.reserve(static_cast<std::size_t>(grid.lines()));
    for (int i = 0; i < grid.lines(); ++i) {
        const auto& cells = grid.row(i).cells;
        // Four bytes is the longest UTF-8 form, so encoding into the buffer cannot overrun it.
        std::string text(cells.size() * 4, '\0');
        std::size_t used = 0;
        std::size_t kept = 0;  // length without the trailing white space
        for (const Cell& cell : cells) {
            if (cell.is_spacer()) continue;
            // Marks joined to a character are left out: these lines are read for words.
            const char32_t ch = clusters.base(cell.ch());
            used += encode_utf8(ch, text.data() + used);
            // White space between words survives: "a b  " has used 5 but kept 3.
            if (!is_white_space(ch)) kept = used;
        }
        text.resize(kept);
        lines.push_back(std::move(text));
    }
    return lines;
}

}  // namespace velk::term
