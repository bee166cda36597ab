#include "tools/velk/text_table.hpp"

#include <algorithm>
#include <cstdio>

#include "util/utf8.hpp"

namespace velk::tool {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escape[8];
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_next_code_point(text, i, cp);
        const auto byte = static_cast<unsigned char>(text[i]);
        if (n == 1 && byte >= 0x80) {
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else if (cp < 0x20 || cp == 0x7f) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(cp));
            out += escape;
        } else if (cp >= 0x80 && cp <= 0x9f) {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
            out += escape;
        } else if (cp == '\\') {
            out += "\\\\";
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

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
