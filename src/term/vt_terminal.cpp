/*
 * Carries out printing, cursor movement, erasing and mode changes on the grid that is active, the
 * normal or the alternate one. Printed text goes through put_char and write_cell, which keep the
 * halves of wide characters consistent, while plain ASCII takes a shorter path where it can. A
 * character in the last column leaves the cursor there with pending_wrap set, and the wrap happens
 * only when the next one arrives. Scroll region, tab stops, modes and the cluster table are shared
 * by both screens.
 */
#include "term/vt_terminal.hpp"

#include <algorithm>
#include <utility>

#include "term/term_width.hpp"

namespace velk::term {

namespace {

// DEC special graphics for '_' to '~'.
constexpr char32_t line_drawing_chars[] = {
    U' ', U'◆', U'▒', U'\u2409', U'\u240c', U'\u240d', U'\u240a', U'°', U'±', U'\u2424', U'\u240b',
    U'┘', U'┐', U'┌', U'└',      U'┼',      U'⎺',      U'⎻',      U'─', U'⎼', U'⎽',      U'├',
    U'┤', U'┴', U'┬', U'│',      U'≤',      U'≥',      U'π',      U'≠', U'£', U'·',
};

// The table starts at '_', so 'q' (0x71) is entry 0x71 - 0x5F = 18, the horizontal line.
// Characters outside '_' to '~' pass through unchanged.
char32_t map_charset(Charset set, char32_t c) {
    if (set == Charset::line_drawing && c >= U'_' && c <= U'~') return line_drawing_chars[c - U'_'];
    return c;
}

// Only the attributes and colours of the pen are used; its own character and width kind are not.
Cell make_cell(const Cell& pen, char32_t c, WidthKind kind) {
    Cell cell(c, pen.attrs(), pen.fg(), pen.bg());
    cell.set_width_kind(kind);
    return cell;
}

}  // namespace

// The tab stops are sized from cols(), which reads primary_, so they are set in the body once the
// grid exists.
Terminal::Terminal(int cols, int lines, std::size_t scrollback)
    : primary_(cols, lines, scrollback), region_bottom_(lines) {
    reset_tabs(0);
}

// ---- printing ----

void Terminal::print_ascii(std::string_view run) {
    Grid& g = active_grid();
    Cursor& c = g.cursor;
    // Other charsets need the mapping in print, and insert mode needs the shift in put_char, so
    // both go one character at a time.
    if (c.charsets[c.active_charset] != Charset::ascii || insert_mode_) {
        for (char ch : run) print(static_cast<char32_t>(ch));
        return;
    }
    const int cols = g.cols();
    for (char ch : run) {
        // Wrapping comes before the row is looked up, since it changes the line or scrolls the
        // grid.
        if (c.pending_wrap) wrap_line();
        Row& row = g.row(c.line);
        Cell& cell = row.cells[static_cast<std::size_t>(c.col)];
        // The direct write is right only for an ordinary cell that isn't in the last column. Half
        // of a wide character needs its other half repaired, and the last column must clear the
        // row's wrapped flag; write_cell does both.
        if (cell.width_kind() == WidthKind::normal && c.col + 1 < cols) {
            cell = Cell(static_cast<char32_t>(ch), c.pen.attrs(), c.pen.fg(), c.pen.bg());
            ++c.col;
        } else {
            write_cell(static_cast<char32_t>(ch), WidthKind::normal);
            if (c.col + 1 < cols)
                ++c.col;
            else
                c.pending_wrap = true;
        }
    }
    // The run must not be empty; the parser passes at least one character.
    last_char_ = static_cast<char32_t>(run.back());
    last_width_ = 1;
}

// The charset is applied before the width is measured, so the width is that of the character
// really shown. Characters of negative width are dropped and do not become the one to repeat.
void Terminal::print(char32_t ch) {
    const Cursor& c = cursor();
    ch = map_charset(c.charsets[c.active_charset], ch);
    const int width = char_width(ch);
    if (width < 0) return;
    // What takes no column is kept in the cell before it (and not at all without one): written
    // back, it is where the program put it.
    if (width == 0) {
        join_previous(ch);
        return;
    }
    put_char(ch, width);
    last_char_ = ch;
    last_width_ = width;
}

// Replaces the character of the previous cell with a joined one from the cluster table. If the
// table refuses, it is swept and the join tried once more.
bool Terminal::join_previous(char32_t ch) {
    Grid& g = active_grid();
    const Cursor& c = g.cursor;
    // With a wrap pending the cursor still stands on the character just printed; otherwise that
    // character is one column to the left.
    int col = c.pending_wrap ? c.col : c.col - 1;
    if (col < 0) return false;
    auto& cells = g.row(c.line).cells;
    // The text of a wide character is in its left half, so step there from the spacer.
    if (cells[static_cast<std::size_t>(col)].width_kind() == WidthKind::spacer && col > 0) --col;
    Cell& cell = cells[static_cast<std::size_t>(col)];
    if (cell.is_spacer()) return false;
    auto joined = clusters_.join(cell.ch(), ch);
    if (!joined) {
        // While the wait lasts, a refused join is simply lost, which spares a read of all cells
        // for every combining character.
        if (sweep_wait_ > 0) {
            --sweep_wait_;
            return false;
        }
        collect_clusters();
        joined = clusters_.join(cell.ch(), ch);
        if (!joined) return false;
    }
    cell.set_ch(*joined);
    last_char_ = *joined;
    return true;
}

// Marks each cluster id still found in the history or on the lines of either grid, then keeps only
// those. A new place that stores cell characters has to be marked here too, or its ids would be
// dropped while in use.
void Terminal::collect_clusters() {
    std::vector<bool> in_use(Clusters::capacity);
    auto mark = [&](char32_t ch) {
        if (!Clusters::is_id(ch)) return;
        const auto i = static_cast<std::size_t>(ch - Clusters::first_id);
        if (i < in_use.size()) in_use[i] = true;
    };
    auto mark_grid = [&](const Grid& g) {
        for (const Row& row : g.history())
            for (const Cell& cell : row.cells) mark(cell.ch());
        for (int line = 0; line < g.lines(); ++line)
            for (const Cell& cell : g.row(line).cells) mark(cell.ch());
    };
    mark_grid(primary_);
    if (alternate_) mark_grid(*alternate_);
    // The character kept for repeating may no longer be in any cell, for instance after an erase.
    mark(last_char_);
    clusters_.keep_only(in_use);
    // Each sweep reads every cell: one that leaves the table mostly full waits a while for the
    // next.
    if (clusters_.size() > Clusters::capacity / 2) sweep_wait_ = Clusters::capacity / 2;
}

// Writes one character of width 1 or 2 at the cursor and advances it, first doing any wrap left
// pending by the character before.
void Terminal::put_char(char32_t ch, int width) {
    Grid& g = active_grid();
    Cursor& c = g.cursor;
    const int cols = g.cols();
    if (c.pending_wrap) wrap_line();

    // Makes room by shifting the rest of the row right: with 80 columns, the cursor at 10 and
    // width 2, cells 10 to 77 move to 12 to 79. A character that reaches the row's end has nothing
    // to shift.
    if (insert_mode_ && c.col + width < cols) {
        auto& cells = g.row(c.line).cells;
        std::copy_backward(cells.begin() + c.col, cells.end() - width, cells.end());
        // The end of the row was pushed out, so its text no longer continues on the next row.
        g.row(c.line).wrapped = false;
    }

    if (width == 2 && cols >= 2) {
        if (c.col + 1 >= cols) {
            // Without autowrap a wide character does not fit in the last column and is not drawn.
            if (!autowrap_) {
                c.pending_wrap = true;
                return;
            }
            // Not enough room: leave the last column empty and start the character on the next row.
            write_cell(U' ', WidthKind::leading_spacer);
            // Has to follow the write above, because writing the last column clears the wrapped
            // flag that wrap_line sets.
            wrap_line();
        }
        write_cell(ch, WidthKind::wide);
        ++c.col;
        // If an old wide character stood here, writing the left half has already made its spacer
        // normal, so this write doesn't take the new left half for a stale one and blank it.
        write_cell(U' ', WidthKind::spacer);
    } else {
        // A one-column terminal still takes the wide character, without its right half.
        write_cell(ch, width == 2 ? WidthKind::wide : WidthKind::normal);
    }

    if (c.col + 1 < cols)
        ++c.col;
    else
        c.pending_wrap = true;
}

// Stores one cell at the cursor without moving it, and repairs neighbours so that no wide
// character is left with one half.
void Terminal::write_cell(char32_t ch, WidthKind kind) {
    Grid& g = active_grid();
    Cursor& c = g.cursor;
    Row& row = g.row(c.line);
    auto col = static_cast<std::size_t>(c.col);
    Cell& cell = row.cells[col];

    // Overwriting half of a wide character blanks its other half.
    WidthKind old = cell.width_kind();
    if (old == WidthKind::wide || old == WidthKind::spacer) {
        if (old == WidthKind::wide && col + 1 < row.cells.size()) {
            Cell& right = row.cells[col + 1];
            if (right.width_kind() == WidthKind::spacer) right.set_width_kind(WidthKind::normal);
        } else if (old == WidthKind::spacer && col > 0) {
            Cell& left = row.cells[col - 1];
            if (left.width_kind() == WidthKind::wide) {
                // A lone left half cannot be shown, so its text goes too; a lone spacer only needs
                // its kind changed.
                left.set_ch(U' ');
                left.set_width_kind(WidthKind::normal);
            }
        }
        // A wide character in columns 0 and 1 may have been moved here from the row above, which
        // then ends in a leading spacer. With the character gone, that filler becomes an ordinary
        // blank.
        if (col <= 1 && c.line > 0) {
            Cell& prev_end = g.row(c.line - 1).cells.back();
            if (prev_end.width_kind() == WidthKind::leading_spacer) prev_end.set_width_kind(WidthKind::normal);
        }
    }

    cell = make_cell(c.pen, ch, kind);
    // Fresh text in the last column ends the row here until wrap_line marks it as continued.
    if (c.col == g.cols() - 1) row.wrapped = false;
}

// With autowrap off nothing changes and pending_wrap stays set, so further narrow characters
// overwrite the last column.
void Terminal::wrap_line() {
    if (!autowrap_) return;
    Cursor& c = cursor();
    // Mark the row before the line feed, which moves the cursor line or scrolls the rows.
    active_grid().row(c.line).wrapped = true;
    linefeed();
    c.col = 0;
}

// ---- cursor movement ----

void Terminal::linefeed() {
    Cursor& c = cursor();
    int next = c.line + 1;
    if (next == region_bottom_)
        active_grid().scroll_up(region_top_, region_bottom_, 1, true);
    else if (next < lines())
        c.line = next;
    c.pending_wrap = false;
}

void Terminal::reverse_index() {
    Cursor& c = cursor();
    if (c.line == region_top_)
        active_grid().scroll_down(region_top_, region_bottom_, 1);
    else if (c.line > 0)
        --c.line;
    c.pending_wrap = false;
}

void Terminal::carriage_return() {
    Cursor& c = cursor();
    c.col = 0;
    c.pending_wrap = false;
}

void Terminal::backspace() {
    Cursor& c = cursor();
    if (c.col > 0) {
        --c.col;
        c.pending_wrap = false;
    }
}

// Each round leaves the current column before looking for a stop, so from a stop at 8 it goes on
// to 16. With no stop ahead it ends in the last column.
void Terminal::tab_forward(int count) {
    Cursor& c = cursor();
    const int last = cols() - 1;
    while (count-- > 0 && c.col < last) {
        do {
            ++c.col;
        } while (c.col < last && !tab_stops_[static_cast<std::size_t>(c.col)]);
    }
}

void Terminal::tab_backward(int count) {
    Cursor& c = cursor();
    while (count-- > 0 && c.col > 0) {
        do {
            --c.col;
        } while (c.col > 0 && !tab_stops_[static_cast<std::size_t>(c.col)]);
    }
    c.pending_wrap = false;
}

void Terminal::goto_pos(int line, int col) {
    Cursor& c = cursor();
    int top = origin_mode_ ? region_top_ : 0;
    int bottom = origin_mode_ ? region_bottom_ - 1 : lines() - 1;
    c.line = std::clamp(line + top, top, bottom);
    c.col = std::clamp(col, 0, cols() - 1);
    c.pending_wrap = false;
}

void Terminal::move_up(int n) {
    Cursor& c = cursor();
    int top = c.line >= region_top_ ? region_top_ : 0;
    c.line = std::max(c.line - n, top);
    c.pending_wrap = false;
}

// From inside or above the region the last region line is the limit; from below it, the last line
// of the screen.
void Terminal::move_down(int n) {
    Cursor& c = cursor();
    int bottom = c.line < region_bottom_ ? region_bottom_ - 1 : lines() - 1;
    c.line = std::min(c.line + n, bottom);
    c.pending_wrap = false;
}

// ---- editing ----

void Terminal::erase_display(int mode) {
    Grid& g = active_grid();
    const Cursor& c = g.cursor;
    switch (mode) {
        case 0:
            g.erase_cells(c.line, c.col, g.cols());
            g.erase_rows(c.line + 1, g.lines());
            break;
        case 1:
            g.erase_rows(0, c.line);
            g.erase_cells(c.line, 0, c.col + 1);
            break;
        case 2:
            // The normal screen keeps what it showed in its scrollback, like a scroll.
            if (alt_screen_)
                g.erase_rows(0, g.lines());
            else
                g.clear_viewport();
            break;
        case 3: g.clear_history(); break;
        default: break;
    }
}

void Terminal::erase_line(int mode) {
    Grid& g = active_grid();
    const Cursor& c = g.cursor;
    switch (mode) {
        case 0: g.erase_cells(c.line, c.col, g.cols()); break;
        case 1: g.erase_cells(c.line, 0, c.col + 1); break;
        case 2: g.erase_cells(c.line, 0, g.cols()); break;
        default: break;
    }
}

void Terminal::insert_blanks(int n) {
    Grid& g = active_grid();
    const Cursor& c = g.cursor;
    // Keeps the iterators below within the row: at column 78 of 80, a count of 5 becomes 2.
    n = std::min(n, g.cols() - c.col);
    auto& cells = g.row(c.line).cells;
    // Source and target overlap and the cells move right, so the copy has to run from the end.
    std::copy_backward(cells.begin() + c.col, cells.end() - n, cells.end());
    g.erase_cells(c.line, c.col, c.col + n);
    g.row(c.line).wrapped = false;
}

void Terminal::delete_chars(int n) {
    Grid& g = active_grid();
    const Cursor& c = g.cursor;
    n = std::min(n, g.cols() - c.col);
    auto& cells = g.row(c.line).cells;
    // Here the cells move left, so a forward copy is the right one for the overlap; the n cells
    // freed at the end are then erased.
    std::copy(cells.begin() + c.col + n, cells.end(), cells.begin() + c.col);
    g.erase_cells(c.line, g.cols() - n, g.cols());
}

// Takes one-based, inclusive lines, with top at least 1: 5 and 20 are stored as 4 and 20, the
// bottom being exclusive. A region of fewer than two lines is ignored and the old one stays.
void Terminal::set_scroll_region(int top, int bottom) {
    bottom = std::min(bottom, lines());
    if (top >= bottom) return;
    region_top_ = top - 1;
    region_bottom_ = bottom;
    goto_pos(0, 0);
}

// ---- modes and screens ----

void Terminal::set_mode(const CsiParams& params, bool private_mode, bool on) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params.is_sub(i)) continue;
        int mode = params.value(i);
        if (private_mode) {
            set_private_mode(mode, on);
        } else if (mode == 4) {
            insert_mode_ = on;
        } else if (mode == 20) {
            newline_mode_ = on;
        }
    }
}

void Terminal::set_private_mode(int mode, bool on) {
    switch (mode) {
        case 6:
            origin_mode_ = on;
            // The home position depends on the mode just set, so the cursor moves after the
            // change.
            goto_pos(0, 0);
            break;
        case 7: autowrap_ = on; break;
        case 25: cursor_visible_ = on; break;
        case 47:
        case 1047:
            if (on)
                enter_alt_screen();
            else
                leave_alt_screen(false);
            break;
        case 1048:
            if (on)
                save_cursor();
            else
                restore_cursor();
            break;
        case 1049:
            if (on) {
                // Save before switching, while the normal screen is still active, as that is the
                // grid whose saved cursor is restored on leaving. When the alternate screen is
                // already on, nothing is saved.
                if (!alt_screen_) save_cursor();
                enter_alt_screen();
            } else {
                leave_alt_screen(true);
            }
            break;
        case 2026:
            // Only the start is recorded; switching the mode off does nothing here.
            if (on && sync_allowed_) sync_started_ = true;
            break;
        default: break;
    }
}

// The alternate grid has no scrollback and is erased on each entry, but a repeated request while
// it is on leaves its contents alone.
void Terminal::enter_alt_screen() {
    if (alt_screen_) return;
    if (!alternate_) alternate_ = std::make_unique<Grid>(primary_.cols(), primary_.lines(), 0);
    // One cursor serves both screens: it starts where the normal screen had it.
    alternate_->cursor = primary_.cursor;
    alternate_->erase_rows(0, alternate_->lines());
    alt_screen_ = true;
}

void Terminal::leave_alt_screen(bool restore) {
    if (alt_screen_) {
        // The flag is cleared first, so that restore_cursor below acts on the normal screen.
        alt_screen_ = false;
        primary_.cursor = alternate_->cursor;
        primary_.cursor.line = std::min(primary_.cursor.line, primary_.lines() - 1);
        primary_.cursor.col = std::min(primary_.cursor.col, primary_.cols() - 1);
    }
    // As terminals do, also when the alternate screen was not on.
    if (restore) restore_cursor();
}

void Terminal::save_cursor() { active_grid().saved_cursor = active_grid().cursor; }

// The saved position is held within the current size, since line and column are used as indexes
// without a further check.
void Terminal::restore_cursor() {
    Grid& g = active_grid();
    g.cursor = g.saved_cursor;
    g.cursor.line = std::min(g.cursor.line, g.lines() - 1);
    g.cursor.col = std::min(g.cursor.col, g.cols() - 1);
}

// Sets a stop at every eighth column beginning with `from` and leaves those before it as they are.
// Growing from 80 to 100 columns adds stops at 80, 88 and 96.
void Terminal::reset_tabs(int from) {
    tab_stops_.resize(static_cast<std::size_t>(cols()));
    for (int i = from; i < cols(); ++i) tab_stops_[static_cast<std::size_t>(i)] = i % 8 == 0;
}

void Terminal::full_reset() {
    primary_.reset();
    alternate_.reset();  // dropped; made again when next needed
    // Must come before lines() and reset_tabs below: with the flag still set, grid() would
    // dereference the alternate grid that was just dropped.
    alt_screen_ = false;
    cursor_visible_ = true;
    autowrap_ = true;
    origin_mode_ = false;
    insert_mode_ = false;
    newline_mode_ = false;
    region_top_ = 0;
    region_bottom_ = lines();
    reset_tabs(0);
    last_char_ = 0;
    // Ids in the table are referred to by cells and by last_char_, so it is emptied only after
    // these have been reset.
    clusters_.clear();
    sweep_wait_ = 0;
}

// An unchanged size returns early and so keeps the scroll region; any real change sets it back to
// the whole screen.
void Terminal::resize(int new_cols, int new_lines) {
    int old_cols = cols();
    if (new_cols == old_cols && new_lines == lines()) return;
    primary_.resize(new_cols, new_lines, true);
    // Both grids are kept the same size, so the alternate one is resized even while it is hidden.
    if (alternate_) alternate_->resize(new_cols, new_lines, false);
    region_top_ = 0;
    region_bottom_ = new_lines;
    // Stops in the columns that remain are kept; only added columns get the default ones.
    reset_tabs(std::min(old_cols, new_cols));
}

}  // namespace velk::term
