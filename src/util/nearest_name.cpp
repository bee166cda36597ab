/*
 * Finds the known name closest to a typed one by filling an edit-distance table for each candidate
 * and keeping the smallest result within a limit.
 */
#include "util/nearest_name.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace velk {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i characters of a into the first j of b; row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = ascii_lower(a[i - 1]) == ascii_lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Swapped neighbours cost one edit, so "sta" to "sat" is 1 rather than two
            // replacements.
            if (i > 1 && j > 1 && ascii_lower(a[i - 1]) == ascii_lower(b[j - 2]) &&
                ascii_lower(a[i - 2]) == ascii_lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string_view>& names) {
    const std::size_t limit = std::max<std::size_t>(1, typed.size() / 4);
    std::optional<std::string> best;
    // Starting one above the limit lets the strict comparison below enforce it: nine typed
    // characters allow 2 edits, so a distance of 3 is refused.
    std::size_t best_distance = limit + 1;
    for (auto name : names) {
        const std::size_t d = edit_distance(typed, name);
        if (d < best_distance) {
            best_distance = d;
            best = std::string(name);
        }
    }
    return best;
}

}  // namespace velk
