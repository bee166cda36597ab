#include "tools/velk/text_table.hpp"

#include <algorithm>

namespace velk::tool {

std::string text_table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        auto& shown = cells.emplace_back();
        for (std::size_t i = 0; i < row.size(); ++i) {
            shown.push_back(printable(row[i]));
            if (widths.size() <= i) widths.resize(i + 1, 0);
            widths[i] = std::max(widths[i], shown.back().size());
        }
    }
    std::string out;
    for (const auto& row : cells) {
        out += indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            out += row[i];
            if (i + 1 < row.size()) out += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        out += "\n";
    }
    return out;
}

}  // namespace velk::tool
