#pragma once
// Turning an emulated screen into text: rendered rows with SGR styling and a cursor placement,
// and the plain visible lines.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "term/term_cell.hpp"
#include "term/term_clusters.hpp"
#include "term/term_grid.hpp"

namespace velk::term {

// SGR parameters selecting a colour; empty for the default and other special colours.
struct SgrColorParams {
    std::array<std::uint8_t, 5> values{};
    std::uint8_t size = 0;
};
SgrColorParams sgr_color_params(Color color, bool background);

// Scrollback and screen as rows of at most max(1, width) columns, oldest first; every row but
// the last ends with "\r\n" and the last one carries the cursor placement. A cell's text is
// written whole, the marks joined to its character included.
std::vector<std::string> render_rows(const Grid& grid, const Clusters& clusters, bool cursor_visible,
                                     std::uint16_t width);

// The screen's lines as plain text, top to bottom, without trailing white space; of each cell
// only its first character.
std::vector<std::string> plain_lines(const Grid& grid, const Clusters& clusters);

}  // namespace velk::term
