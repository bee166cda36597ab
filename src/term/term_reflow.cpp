// Rewrapping the scrollback and screen of a grid to a new width.
#include <algorithm>
#include <optional>

#include "term/term_grid.hpp"

namespace velk::term {

namespace {

// Builds the rewrapped rows one cell at a time; finished rows are trimmed right away so that a
// large scrollback is never held at full width.
class RowBuilder {
public:
    explicit RowBuilder(int cols) : cols_(cols), current_(static_cast<std::size_t>(cols)) {}

    int col() const { return col_; }
    std::size_t row_index() const { return rows_.size(); }

    // Places one character cell (wide or not), starting a new row when it does not fit.
    void place(Cell cell) {
        bool wide = cell.width_kind() == WidthKind::wide && cols_ >= 2;
        int width = wide ? 2 : 1;
        if (col_ + width > cols_) {
            if (col_ < cols_) {
                Cell spacer;
                spacer.set_width_kind(WidthKind::leading_spacer);
                current_[static_cast<std::size_t>(col_)] = spacer;
            }
            finish_row(true);
        }
        current_[static_cast<std::size_t>(col_)] = cell;
        if (wide) {
            Cell spacer = cell;
            spacer.set_ch(U' ');
            spacer.set_width_kind(WidthKind::spacer);
            current_[static_cast<std::size_t>(col_ + 1)] = spacer;
        }
        col_ += width;
    }

    void finish_row(bool wrapped) {
        std::size_t n = current_.size();
        while (n > 0 && current_[n - 1].is_default()) --n;
        Row row;
        row.cells.assign(current_.begin(), current_.begin() + static_cast<std::ptrdiff_t>(n));
        row.wrapped = wrapped;
        rows_.push_back(std::move(row));
        std::fill(current_.begin(), current_.end(), Cell());
        col_ = 0;
    }

    std::vector<Row>& rows() { return rows_; }

private:
    int cols_;
    int col_ = 0;
    std::vector<Cell> current_;
    std::vector<Row> rows_;
};

bool has_content(const Row& row) {
    return std::any_of(row.cells.begin(), row.cells.end(), [](const Cell& c) { return !c.is_empty(); });
}

}  // namespace

namespace {

// A grid position followed through the rewrap: its index in the logical line, then the row and
// column it lands on.
struct Tracked {
    std::size_t row = 0;
    int col = 0;
    bool past_end = false;  // lands just past a full row
    std::optional<std::size_t> index;
};

// A position past the `kept` cells keeps its distance from the last one.
void land(Tracked& t, std::size_t kept, RowBuilder& out, int target) {
    if (!t.index || *t.index < kept) return;
    int col = out.col() + static_cast<int>(*t.index - kept);
    t.row = out.row_index();
    t.past_end = col >= target;
    t.col = std::min(col, target - 1);
    t.index.reset();
}

// The first `keep` cells of a logical line, in rows of `target` columns; the positions among
// them are given the row and column they land on.
void place_line(RowBuilder& out, const std::vector<Cell>& line, std::size_t keep, int target, Tracked& cur,
                Tracked& top) {
    for (std::size_t k = 0; k < keep; ++k) {
        out.place(line[k]);
        bool wide = line[k].width_kind() == WidthKind::wide && target >= 2;
        for (Tracked* t : {&cur, &top}) {
            if (t->index && *t->index == k) {
                // The cell ends the row being built (a new row if it did not fit).
                t->row = out.row_index();
                t->col = out.col() - (wide ? 2 : 1);
                t->index.reset();
            }
        }
    }
    land(cur, keep, out, target);
    land(top, keep, out, target);
    out.finish_row(false);
}

// The screen keeps its first line where possible; content below it that no longer fits pushes
// it up, as long as the cursor stays on screen.
std::size_t first_screen_row(const std::vector<Row>& rows, const Tracked& top, const Tracked& cur,
                             std::size_t screen_lines) {
    std::size_t first = std::min(top.row, cur.row);
    std::size_t need_bottom = cur.row;
    for (std::size_t k = rows.size(); k > cur.row + 1; --k) {
        if (has_content(rows[k - 1]) || rows[k - 1].wrapped) {
            need_bottom = k - 1;
            break;
        }
    }
    if (need_bottom >= first + screen_lines) first = std::min(cur.row, need_bottom + 1 - screen_lines);
    return first;
}

}  // namespace

void Grid::reflow_columns(int target) {
    const std::size_t history_rows = history_.size();
    const std::size_t total = history_rows + static_cast<std::size_t>(lines_);
    const std::size_t cursor_row = history_rows + static_cast<std::size_t>(cursor.line);
    // A pending wrap puts the cursor just past the last column.
    const int cursor_col = cursor.col + (cursor.pending_wrap ? 1 : 0);

    auto old_row = [&](std::size_t i) -> Row& { return i < history_rows ? history_[i] : screen_[i - history_rows]; };

    RowBuilder out(target);
    std::vector<Cell> line;  // one logical line, spacers left out
    Tracked cur;             // the cursor
    Tracked top;             // the first cell of the screen

    std::size_t i = 0;
    while (i < total) {
        line.clear();
        for (;;) {
            Row& r = old_row(i);
            bool last = !r.wrapped || i + 1 == total;
            // A continued row keeps its trimmed tail: those cells were blanks inside the line.
            int limit = last ? static_cast<int>(r.cells.size()) : cols_;
            if (i == history_rows) top.index = line.size();
            for (int c = 0; c < limit; ++c) {
                Cell cell = r.at(static_cast<std::size_t>(c));
                if (i == cursor_row && c == cursor_col) {
                    bool on_spacer = cell.width_kind() == WidthKind::spacer && !line.empty();
                    cur.index = line.size() - (on_spacer ? 1 : 0);
                }
                if (cell.is_spacer()) continue;
                line.push_back(cell);
            }
            if (i == cursor_row && !cur.index) cur.index = line.size() + static_cast<std::size_t>(cursor_col - limit);
            std::vector<Cell>().swap(r.cells);
            ++i;
            if (last) break;
        }

        // Trailing blanks go, except those before the cursor: the program put them there.
        std::size_t keep = line.size();
        std::size_t floor = cur.index ? std::min(*cur.index, line.size()) : 0;
        while (keep > floor && line[keep - 1].is_empty()) --keep;

        place_line(out, line, keep, target, cur, top);
    }

    std::vector<Row>& rows = out.rows();
    const auto screen_lines = static_cast<std::size_t>(lines_);
    const std::size_t first = first_screen_row(rows, top, cur, screen_lines);
    rows.resize(first + screen_lines);

    history_.clear();
    std::size_t oldest = first > max_history_ ? first - max_history_ : 0;
    for (std::size_t k = oldest; k < first; ++k) history_.push_back(std::move(rows[k]));
    screen_.clear();
    for (std::size_t k = first; k < rows.size(); ++k) {
        rows[k].cells.resize(static_cast<std::size_t>(target));
        screen_.push_back(std::move(rows[k]));
    }

    cols_ = target;
    cursor.line = static_cast<int>(cur.row - first);
    cursor.col = cur.col;
    cursor.pending_wrap = cur.past_end;
}

}  // namespace velk::term
