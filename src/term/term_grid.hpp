#pragma once
// One screen buffer of the emulator: its rows, its bounded scrollback and its cursor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "term/term_cell.hpp"

namespace velk::term {

enum class Charset : std::uint8_t { ascii, line_drawing };

struct Cursor {
    int line = 0;
    int col = 0;
    // Style and colours given to the characters written next (its character is unused).
    Cell pen;
    // The last column has been written: the next character wraps to the next row first.
    bool pending_wrap = false;
    std::array<Charset, 4> charsets{};
    std::uint8_t active_charset = 0;
};

class Grid {
public:
    Grid(int cols, int lines, std::size_t max_history);

    int cols() const { return cols_; }
    int lines() const { return lines_; }
    Row& row(int line) { return screen_[static_cast<std::size_t>(line)]; }
    const Row& row(int line) const { return screen_[static_cast<std::size_t>(line)]; }
    // Oldest first; rows are trimmed of trailing default cells.
    const std::deque<Row>& history() const { return history_; }

    // Moves the rows of [top, bottom) up by n; rows leaving at the top go to the scrollback when
    // `keep` is set and the range starts at the top of the screen.
    void scroll_up(int top, int bottom, int n, bool keep);
    void scroll_down(int top, int bottom, int n);
    // Erases cells [from, to) of one row, and rows [from, to), with the pen's background.
    void erase_cells(int line, int from, int to);
    void erase_rows(int from, int to);
    // Moves the used part of the screen into the scrollback and blanks the screen.
    void clear_viewport();
    void clear_history() { history_.clear(); }
    // Blank screen, no scrollback, cursors back to their defaults.
    void reset();

    // Changes the size; with `reflow`, wrapped lines are rewrapped to the new width.
    void resize(int cols, int lines, bool reflow);

    Cursor cursor;
    Cursor saved_cursor;

private:
    void push_history(const Row& row);
    void blank_row(Row& row) const;
    void shrink_lines(int target);
    void grow_lines(int target);
    void truncate_columns(int target);
    void reflow_columns(int target);

    int cols_;
    int lines_;
    std::size_t max_history_;
    std::vector<Row> screen_;
    std::deque<Row> history_;
};

}  // namespace velk::term
