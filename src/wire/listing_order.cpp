#include "wire/listing_order.hpp"

#include <utf8proc.h>

#include <vector>

namespace velk::wire {
namespace {

constexpr utf8proc_int32_t capital_sigma = 0x03A3;
constexpr utf8proc_int32_t dotted_capital_i = 0x0130;

struct CodePoint {
    utf8proc_int32_t cp;  // -1: a byte that is not UTF-8
    std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view text) {
    std::vector<CodePoint> out;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = -1;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            n = 1;
            cp = -1;
        }
        out.push_back({cp, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))});
        p += n;
        left -= n;
    }
    return out;
}

bool is_cased(utf8proc_int32_t cp) {
    if (cp < 0) return false;
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT: return true;
        default: return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
    }
}

bool is_case_ignorable(utf8proc_int32_t cp) {
    if (cp < 0) return false;
    switch (cp) {
        case '\'':
        case '.':
        case ':':
        case '^':
        case '`':
        case 0x00A8:
        case 0x00AD:
        case 0x00AF:
        case 0x00B4:
        case 0x00B7:
        case 0x00B8:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027: return true;
        default: break;
    }
    switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK: return true;
        default: return false;
    }
}

// Final sigma: a cased letter before it and none after it, case-ignorable characters skipped.
bool is_word_final(const std::vector<CodePoint>& cps, std::size_t i) {
    auto cased_past_ignorables = [&](std::size_t from, int step) {
        for (std::size_t j = from; j < cps.size(); j += static_cast<std::size_t>(step)) {
            if (!is_case_ignorable(cps[j].cp)) return is_cased(cps[j].cp);
        }
        return false;
    };
    const bool before = i > 0 && cased_past_ignorables(i - 1, -1);
    const bool after = cased_past_ignorables(i + 1, 1);
    return before && !after;
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
    const auto cps = code_points(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const utf8proc_int32_t cp = cps[i].cp;
        if (cp < 0) {
            out += cps[i].bytes;
        } else if (cp < 0x80) {
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
        } else if (cp == dotted_capital_i) {
            out += "i\xCC\x87";
        } else if (cp == capital_sigma) {
            append_code_point(out, is_word_final(cps, i) ? 0x03C2 : 0x03C3);
        } else {
            append_code_point(out, utf8proc_tolower(cp));
        }
    }
    return out;
}

bool project_file_order(const FsEntry& a, const FsEntry& b) {
    const int group_a = a.kind == FsEntryKind::Dir ? 0 : 1;
    const int group_b = b.kind == FsEntryKind::Dir ? 0 : 1;
    if (group_a != group_b) return group_a < group_b;
    return unicode_lowercase(a.name) < unicode_lowercase(b.name);
}

int discovery_source_rank(const std::optional<std::string>& source) {
    if (!source) return 5;
    static constexpr std::string_view ranked[] = {"tailscale", "lan", "localhost", "docker", "subnet"};
    for (int i = 0; i < 5; ++i)
        if (*source == ranked[i]) return i;
    return 5;
}

}  // namespace velk::wire
