/*
 * Keeps the screen as full-width rows and the scrollback as trimmed ones. Scrolling rotates rows
 * within the screen and blanks those that come free, copying them into the scrollback first where
 * they are to be kept. Erasing takes its background from the cursor's pen, so the pen must be
 * right before a call. A resize settles the height first and the width second, moving the cursor
 * along with its text.
 */
#include "term/term_grid.hpp"

#include <algorithm>

namespace velk::term {

namespace {

std::size_t occupied(const Row& row) {
    std::size_t n = row.cells.size();
    while (n > 0 && row.cells[n - 1].is_default()) --n;
    return n;
}

}  // namespace

Grid::Grid(int cols, int lines, std::size_t max_history)
    : cols_(cols),
      lines_(lines),
      max_history_(max_history),
      screen_(static_cast<std::size_t>(lines), Row{std::vector<Cell>(static_cast<std::size_t>(cols)), false}) {}

// Fills the cells instead of dropping them, so the row keeps its width. With a default background
// the result equals Cell() and is trimmed in the scrollback; a coloured one is kept.
void Grid::blank_row(Row& row) const {
    std::fill(row.cells.begin(), row.cells.end(), Cell::erased(cursor.pen.bg()));
    row.wrapped = false;
}

// Copies the row, leaving the screen's own row intact for the caller to rotate or blank. At the
// limit the oldest row is dropped; with a limit of 0 nothing is stored.
void Grid::push_history(const Row& row) {
    if (max_history_ == 0) return;
    Row kept;
    if (history_.size() >= max_history_) {
        // Reuse the evicted row's buffer: a full scrollback then scrolls without allocating.
        kept = std::move(history_.front());
        history_.pop_front();
    }
    auto n = static_cast<std::ptrdiff_t>(occupied(row));
    kept.cells.assign(row.cells.begin(), row.cells.begin() + n);
    kept.wrapped = row.wrapped;
    history_.push_back(std::move(kept));
}

void Grid::scroll_up(int top, int bottom, int n, bool keep) {
    n = std::min(n, bottom - top);
    if (n <= 0) return;
    if (keep && top == 0) {
        for (int i = 0; i < n; ++i) push_history(screen_[static_cast<std::size_t>(i)]);
    }
    auto first = screen_.begin() + top;
    // For rows 0 to 23 and n = 3, rows 0 to 2 land at 21 to 23 and are blanked there. Saving them
    // has to come before this, while they are still at the top.
    std::rotate(first, first + n, screen_.begin() + bottom);
    for (int i = bottom - n; i < bottom; ++i) blank_row(row(i));
}

void Grid::scroll_down(int top, int bottom, int n) {
    n = std::min(n, bottom - top);
    if (n <= 0) return;
    auto first = screen_.begin() + top;
    std::rotate(first, screen_.begin() + bottom - n, screen_.begin() + bottom);
    for (int i = top; i < top + n; ++i) blank_row(row(i));
}

void Grid::erase_cells(int line, int from, int to) {
    from = std::max(from, 0);
    to = std::min(to, cols_);
    if (from >= to) return;
    Row& r = row(line);
    std::fill(r.cells.begin() + from, r.cells.begin() + to, Cell::erased(cursor.pen.bg()));
    // With its last column erased, the row no longer runs on into the next one.
    if (to == cols_) r.wrapped = false;
}

void Grid::erase_rows(int from, int to) {
    for (int i = std::max(from, 0); i < std::min(to, lines_); ++i) blank_row(row(i));
}

void Grid::clear_viewport() {
    int used = lines_;
    while (used > 0) {
        // A wrapped row counts as used even when blank, since its line continues below.
        const Row& r = row(used - 1);
        if (r.wrapped || !std::all_of(r.cells.begin(), r.cells.end(), [](const Cell& c) { return c.is_empty(); }))
            break;
        --used;
    }
    for (int i = 0; i < used; ++i) push_history(row(i));
    erase_rows(0, lines_);
}

void Grid::reset() {
    // Comes before erase_rows, which would otherwise fill the screen with the old pen's
    // background.
    cursor = Cursor{};
    saved_cursor = Cursor{};
    history_.clear();
    erase_rows(0, lines_);
}

// Height goes first because reflow_columns builds a screen of lines_ rows, and grow_lines pads to
// the old cols_, which the width step then converts.
void Grid::resize(int cols, int lines, bool reflow) {
    if (lines < lines_)
        shrink_lines(lines);
    else if (lines > lines_)
        grow_lines(lines);
    if (cols != cols_) {
        if (reflow)
            reflow_columns(cols);
        else
            truncate_columns(cols);
    }
    saved_cursor.line = std::min(saved_cursor.line, lines_ - 1);
    saved_cursor.col = std::min(saved_cursor.col, cols_ - 1);
}

void Grid::shrink_lines(int target) {
    // Keep the cursor on screen by pushing the top rows into the scrollback; rows below it go.
    int excess = cursor.line + 1 - target;
    if (excess > 0) {
        scroll_up(0, lines_, excess, true);
        cursor.line -= excess;
    }
    screen_.resize(static_cast<std::size_t>(target));
    lines_ = target;
}

void Grid::grow_lines(int target) {
    // New rows come back from the scrollback first, then as blank rows at the bottom.
    int added = target - lines_;
    int pulled = static_cast<int>(std::min<std::size_t>(history_.size(), static_cast<std::size_t>(added)));
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(target));
    for (int i = 0; i < pulled; ++i) {
        // Takes the newest rows in their old order: with 10 stored and 4 pulled, indices 6 to 9.
        Row r = std::move(history_[history_.size() - static_cast<std::size_t>(pulled - i)]);
        // Scrollback rows are trimmed, but screen rows need a cell for every column.
        r.cells.resize(static_cast<std::size_t>(cols_));
        rows.push_back(std::move(r));
    }
    history_.resize(history_.size() - static_cast<std::size_t>(pulled));
    for (auto& r : screen_) rows.push_back(std::move(r));
    for (int i = lines_ + pulled; i < target; ++i)
        rows.push_back(Row{std::vector<Cell>(static_cast<std::size_t>(cols_)), false});
    screen_ = std::move(rows);
    lines_ = target;
    // Pulled rows sit above the old screen, so the cursor moves down with its text. Growing from
    // 24 to 30 with 4 stored rows shifts it by 4 and adds 2 blank rows below.
    cursor.line += pulled;
    saved_cursor.line += pulled;
}

// Also serves widening, where resize pads with default cells. Wrap flags go because the cut or
// padded rows no longer join into one line.
void Grid::truncate_columns(int target) {
    for (auto& r : screen_) {
        r.cells.resize(static_cast<std::size_t>(target));
        r.wrapped = false;
    }
    cols_ = target;
    cursor.col = std::min(cursor.col, cols_ - 1);
    // The cursor may no longer be at the last column, so a wrap waiting there must not fire.
    cursor.pending_wrap = false;
}

}  // namespace velk::term
