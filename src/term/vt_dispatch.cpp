// Which action each control byte and escape or control sequence takes.
#include <algorithm>

#include "term/vt_terminal.hpp"

namespace velk::term {

void Terminal::execute(std::uint8_t control) {
    switch (control) {
        case 0x08: backspace(); break;
        case 0x09: tab_forward(1); break;
        case 0x0A:
        case 0x0B:
        case 0x0C:
            linefeed();
            // In newline mode a line feed also returns to the first column; otherwise the column
            // is left to linefeed.
            if (newline_mode_) carriage_return();
            break;
        case 0x0D: carriage_return(); break;
        // Shift out and shift in only pick the slot; esc_dispatch decides which character set each
        // slot holds.
        case 0x0E: cursor().active_charset = 1; break;
        case 0x0F: cursor().active_charset = 0; break;
        default: break;
    }
}

void Terminal::esc_dispatch(std::uint8_t intermediate, std::uint8_t final) {
    if (intermediate == 0) {
        switch (final) {
            case '7': save_cursor(); break;
            case '8': restore_cursor(); break;
            case 'D': linefeed(); break;
            case 'E':
                linefeed();
                carriage_return();
                break;
            // Indexed by the cursor's column, so tab_stops_ must have an entry for each column.
            case 'H': tab_stops_[static_cast<std::size_t>(cursor().col)] = true; break;
            case 'M': reverse_index(); break;
            case 'c': full_reset(); break;
            default: break;
        }
        return;
    }
    // The four characters are consecutive, so the subtraction gives slots 0 to 3. ESC ) 0 puts
    // line drawing in slot 1, which control 0x0E then selects. Any final byte but '0' selects
    // ASCII.
    if (intermediate >= '(' && intermediate <= '+') {
        cursor().charsets[intermediate - '('] = final == '0' ? Charset::line_drawing : Charset::ascii;
    } else if (intermediate == '#' && final == '8') {
        // Screen alignment test: fill the screen with 'E'.
        Grid& g = active_grid();
        for (int line = 0; line < g.lines(); ++line) {
            std::fill(g.row(line).cells.begin(), g.row(line).cells.end(),
                      Cell(U'E', 0, Color::default_fg(), Color::default_bg()));
            // Each filled row stands alone; a mark left set would make render_rows join it to the
            // next row.
            g.row(line).wrapped = false;
        }
    }
}

// Returns sync_started_ after a private mode change and false for everything else, including
// sequences it ignores.
bool Terminal::csi_dispatch(const CsiParams& params, std::uint8_t marker, std::uint8_t intermediate,
                            std::uint8_t final) {
    if (intermediate != 0) return false;
    if (marker == '?') {
        if (final == 'h' || final == 'l') {
            set_mode(params, true, final == 'h');
            return sync_started_;
        }
        // The private erase forms act just like the ordinary J and K below.
        if (final == 'J')
            erase_display(params.get(0, 0));
        else if (final == 'K')
            erase_line(params.get(0, 0));
        return false;
    }
    if (marker != 0) return false;

    // Counts and positions default to 1 when missing; the erase and tab-clear modes default to 0
    // and so call get directly.
    auto arg = [&](std::size_t n) { return static_cast<int>(params.get(n, 1)); };
    Cursor& c = cursor();
    switch (final) {
        case '@': insert_blanks(arg(0)); break;
        case 'A': move_up(arg(0)); break;
        case 'B':
        case 'e': move_down(arg(0)); break;
        case 'C':
        case 'a':
            // Stops at the last column: from column 78 of 80, a move by 5 ends at 79. Clearing
            // pending_wrap makes the next character print here instead of wrapping first.
            c.col = std::min(c.col + arg(0), cols() - 1);
            c.pending_wrap = false;
            break;
        case 'D':
            c.col = std::max(c.col - arg(0), 0);
            c.pending_wrap = false;
            break;
        case 'E':
            move_down(arg(0));
            carriage_return();
            break;
        case 'F':
            move_up(arg(0));
            carriage_return();
            break;
        case 'G':
        case '`':
            // Columns arrive counted from 1 and are stored from 0, so parameter 10 gives column 9.
            c.col = std::min(arg(0) - 1, cols() - 1);
            c.pending_wrap = false;
            break;
        case 'H':
        case 'f': goto_pos(arg(0) - 1, arg(1) - 1); break;
        case 'I': tab_forward(arg(0)); break;
        case 'J': erase_display(params.get(0, 0)); break;
        case 'K': erase_line(params.get(0, 0)); break;
        case 'L':
            if (c.line >= region_top_ && c.line < region_bottom_)
                active_grid().scroll_down(c.line, region_bottom_, arg(0));
            break;
        case 'M':
            // The same bounds as for inserting, but the lines below move up to close the gap.
            if (c.line >= region_top_ && c.line < region_bottom_)
                active_grid().scroll_up(c.line, region_bottom_, arg(0), false);
            break;
        case 'P': delete_chars(arg(0)); break;
        case 'S': active_grid().scroll_up(region_top_, region_bottom_, arg(0), true); break;
        case 'T':
            // With more parameters this is a mouse-tracking request, not a scroll.
            if (params.group_count() <= 1) active_grid().scroll_down(region_top_, region_bottom_, arg(0));
            break;
        case 'X': active_grid().erase_cells(c.line, c.col, c.col + arg(0)); break;
        case 'Z': tab_backward(arg(0)); break;
        case 'b':
            // Zero means there is no character to repeat. On an 80 by 24 screen a request for 5000
            // repeats is cut to 1920.
            if (last_char_ != 0) {
                // More repeats than cells on the screen would only repeat whole rows.
                int n = std::min(arg(0), cols() * lines());
                for (int i = 0; i < n; ++i) put_char(last_char_, last_width_);
            }
            break;
        // Changes the line and hands the present column back to goto_pos.
        case 'd': goto_pos(arg(0) - 1, c.col); break;
        case 'g': {
            // 0 clears the stop at the cursor's column and 3 clears them all; other values change
            // nothing.
            int mode = params.get(0, 0);
            if (mode == 0)
                tab_stops_[static_cast<std::size_t>(c.col)] = false;
            else if (mode == 3)
                std::fill(tab_stops_.begin(), tab_stops_.end(), false);
            break;
        }
        case 'h':
        // The second argument tells these modes from the private ones marked with '?', which share
        // set_mode.
        case 'l': set_mode(params, false, final == 'h'); break;
        case 'm': apply_sgr(params); break;
        case 'r': set_scroll_region(arg(0), params.get(1, static_cast<std::uint16_t>(lines()))); break;
        case 's': save_cursor(); break;
        case 'u': restore_cursor(); break;
        default: break;
    }
    return false;
}

}  // namespace velk::term
