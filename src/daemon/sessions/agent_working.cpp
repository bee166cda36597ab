/*
 * Searches the bottom rows of a screen, lowest first, and stops at the first row that holds both
 * the word and one of the two hint spellings.
 */
#include "daemon/sessions/agent_working.hpp"

#include <algorithm>
#include <string_view>

namespace velk::sessions {

namespace {

constexpr std::size_t rows_examined = 4;

bool shows_work(std::string_view line) {
    std::string lower(line);
    // Only ASCII capitals fold; other letters stay as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    std::string_view text = lower;
    return text.find("working") != std::string_view::npos && (text.find("esc interrupt") != std::string_view::npos ||
                                                              text.find("esc to interrupt") != std::string_view::npos);
}

}  // namespace

bool agent_output_shows_working(std::span<const std::string> screen_lines) {
    std::size_t n = std::min(rows_examined, screen_lines.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Counts back from the end: 24 rows are read as 23, 22, 21, 20, two rows as 1, 0, and an
        // empty screen skips the loop.
        if (shows_work(screen_lines[screen_lines.size() - 1 - i])) return true;
    }
    return false;
}

}  // namespace velk::sessions
