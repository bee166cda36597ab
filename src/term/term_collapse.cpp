// Replaying stored session output into the screen it finally produced.
#include <algorithm>

#include "term/term_emu.hpp"

namespace velk::term {

namespace {

constexpr std::size_t min_collapse_scrollback = 10000;
constexpr std::size_t max_collapse_scrollback = 200000;
constexpr std::size_t redraw_lookahead = 16;
constexpr std::string_view cursor_home = "\x1b[H";
constexpr std::string_view erase_line = "\x1b[2K";

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}

// A height reduction the program answers by repainting: does it erase at least half of the new
// height's lines after homing the cursor, within the next lines?
bool repaints_after_shrink(std::span<const std::string> following, int new_rows) {
    // Half is rounded up: 24 rows need 12 erased lines, 5 rows need 3, and a single row still
    // needs one.
    const std::size_t threshold = static_cast<std::size_t>(new_rows - new_rows / 2);
    bool homed = false;
    std::size_t erased = 0;
    std::size_t looked = 0;
    for (const std::string& line : following) {
        // Another resize marker ends the search, since the output after it answers that later
        // size.
        if (looked == redraw_lookahead || parse_resize_marker(line)) break;
        ++looked;
        std::string_view text = line;
        if (!homed) {
            std::size_t home = text.find(cursor_home);
            if (home == std::string_view::npos) continue;
            homed = true;
            // Erases ahead of the homing sequence do not count, while those after it on the same
            // line do.
            text.remove_prefix(home);
        }
        erased += count_occurrences(text, erase_line);
        if (erased >= threshold) return true;
    }
    return false;
}

// Erases every screen line in place and homes the cursor, pushing nothing into the scrollback.
void clear_screen_in_place(TermEmu& emu) {
    std::string bytes(cursor_home);
    // Moves with cursor-down instead of line feeds, which would scroll at the bottom. For 3 rows
    // it sends erase and down twice, then a last erase without a move.
    for (int i = 1; i < emu.rows(); ++i) bytes += "\x1b[2K\x1b[1B";
    bytes += "\x1b[2K";
    bytes += cursor_home;
    emu.feed(bytes);
}

}  // namespace

// A marker with an unreadable size also gives nothing, so collapse_terminal_output feeds that line
// as ordinary output.
std::optional<TermSize> parse_resize_marker(std::string_view line) {
    if (!wire::is_resize_marker(line)) return std::nullopt;
    std::string_view rest = line.substr(wire::resize_marker_prefix.size());
    // Without an "@", find returns npos and substr keeps the whole rest; "80x24@x" is cut to
    // "80x24".
    auto size = wire::parse_resize_size(rest.substr(0, rest.find('@')));
    if (!size) return std::nullopt;
    return TermSize{size->cols, size->rows};
}

std::vector<std::string> collapse_terminal_output(std::span<const std::string> lines, std::uint16_t cols,
                                                  std::uint16_t rows, std::uint16_t render_width) {
    // 500 lines still get 10000 rows of scrollback, 50000 lines get 50000, and a million get
    // 200000.
    const std::size_t scrollback = std::clamp(lines.size(), min_collapse_scrollback, max_collapse_scrollback);
    TermEmu emu(cols, rows, scrollback);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto marker = parse_resize_marker(lines[i]);
        if (!marker) {
            emu.feed(lines[i]);
            continue;
        }
        // Clamped as TermEmu::resize does it, so the comparison below uses the height the screen
        // will really get: 0 becomes 1.
        int new_rows = std::clamp<int>(marker->rows, 1, max_rows);
        if (new_rows < emu.rows() && !emu.alt_screen() && repaints_after_shrink(lines.subspan(i + 1), new_rows))
            clear_screen_in_place(emu);
        emu.resize(marker->cols, marker->rows);
    }
    return emu.screen_text(render_width);
}

}  // namespace velk::term
