#define PCRE2_CODE_UNIT_WIDTH 8
#include "daemon/agents/pattern.hpp"

#include <pcre2.h>

#include <memory>

#include "util/error.hpp"

namespace velk::agents {

Pattern::Pattern(std::string_view pattern, std::string_view what) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                          &offset, nullptr);
    if (!code_) throw Error(std::string(what));
    // Watchers run these over every chunk of output: compiled to machine code where the
    // library can (matching is the same without it).
    pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::optional<PatternMatch> Pattern::find(std::string_view text, std::size_t offset) const {
    return find_in(text, offset, false);
}

std::optional<PatternMatch> Pattern::find_in(std::string_view text, std::size_t offset, bool text_checked) const {
    auto* code = static_cast<pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                         text_checked ? PCRE2_NO_UTF_CHECK : 0, data.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    PatternMatch m;
    m.start = ov[0];
    m.end = ov[1];
    std::uint32_t count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
    for (std::uint32_t g = 0; g <= count; ++g) {
        if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET) {
            m.groups.emplace_back(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        } else {
            m.groups.emplace_back();
        }
    }
    return m;
}

std::vector<PatternMatch> Pattern::find_all(std::string_view text) const {
    std::vector<PatternMatch> out;
    std::size_t offset = 0;
    while (offset <= text.size()) {
        // The text's encoding is checked by the first search only: checking it again for every
        // match made a long chunk full of matches cost the square of its length.
        auto m = find_in(text, offset, !out.empty());
        if (!m) break;
        std::size_t next = m->end;
        if (m->end == m->start) {
            // An empty match moves on by one character.
            next = m->end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80) ++next;
        }
        out.push_back(std::move(*m));
        offset = next;
    }
    return out;
}

std::string Pattern::remove_all(std::string_view text) const {
    std::string out;
    std::size_t pos = 0;
    for (const auto& m : find_all(text)) {
        out.append(text.substr(pos, m.start - pos));
        pos = m.end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace velk::agents
