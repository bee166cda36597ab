/*
 * Walks a directory tree and collects the lines that contain a query, each with its neighbouring
 * lines. find_notes opens the vault and passes its canonical root to search_vault, which trims the
 * query, settles case sensitivity and starts the recursive walk. The levels of the walk append to
 * one hits vector, whose size is also the budget that stops them. File text and query both pass
 * through decode and encode, so the comparison runs on valid UTF-8.
 */
#include "daemon/notes/notes_search.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <utf8proc.h>

#include "daemon/notes/notes_vault.hpp"

namespace velk::notes {

namespace {

// Decodes UTF-8, each invalid sequence replaced by U+FFFD.
std::u32string decode(std::string_view s) {
    std::u32string out;
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
    while (left > 0) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n < 0) {
            out.push_back(0xFFFD);
            // Skips a single byte and tries again, so a cut-off sequence costs one U+FFFD per
            // byte: E2 82 followed by "a" decodes to two replacements and "a".
            n = 1;
        } else {
            out.push_back(static_cast<char32_t>(cp));
        }
        p += n;
        left -= n;
    }
    return out;
}

std::string encode(const std::u32string& s) {
    std::string out;
    utf8proc_uint8_t buf[4];
    for (char32_t c : s) {
        auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
        out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
    }
    return out;
}

std::string to_lower(std::string_view s) {
    auto cps = decode(s);
    for (auto& c : cps) c = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
    return encode(cps);
}

bool has_upper(std::string_view s) {
    for (char32_t c : decode(s))
        if (utf8proc_isupper(static_cast<utf8proc_int32_t>(c))) return true;
    return false;
}

bool is_space(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // Tab to carriage return and U+0085 are control characters, outside the separator categories,
    // so they are listed by value.
    return (c >= 9 && c <= 13) || c == 0x85 || cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

std::string trim(std::string_view s) {
    auto cps = decode(s);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_space(cps[b])) ++b;
    while (e > b && is_space(cps[e - 1])) --e;
    return encode(cps.substr(b, e - b));
}

// Splits at "\n" and drops one "\r" before it: "a\r\nb\n" gives "a" and "b", with no empty line
// after the final newline. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        // On an empty line end equals start, and without the first test text[end - 1] would look
        // before the line.
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

void search_notes(const fs::path& root, const fs::path& dir, const std::string& needle, bool case_sensitive,
                  std::vector<wire::NoteSearchHit>& hits) {
    if (hits.size() >= kMaxSearchHits) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    // Directory order is unspecified; sorting by name makes the order of hits, and which of them
    // fit under the cap, repeatable.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename().native() < b.path().filename().native();
    });
    for (const auto& e : entries) {
        if (hits.size() >= kMaxSearchHits) return;
        if (e.path().filename().string().starts_with(".")) continue;
        std::error_code tec;
        // Must come before is_directory, which follows links: a link to a parent folder would
        // otherwise send the recursion round in circles.
        if (e.is_symlink(tec)) continue;
        if (e.is_directory(tec)) {
            search_notes(root, e.path(), needle, case_sensitive, hits);
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) continue;
        std::string bytes = std::move(ss).str();
        // A NUL byte marks the file as binary, and it is left out.
        if (bytes.find('\0') != std::string::npos) continue;
        auto lines = split_lines(encode(decode(bytes)));
        for (std::size_t i = 0; i < lines.size() && hits.size() < kMaxSearchHits; ++i) {
            std::string searched = case_sensitive ? lines[i] : to_lower(lines[i]);
            // Only the first match in a line counts, so a line yields at most one hit.
            auto pos = searched.find(needle);
            if (pos == std::string::npos) continue;
            wire::NoteSearchHit hit;
            hit.path = vault_relative_path(root, e.path());
            hit.line = static_cast<std::uint32_t>(i + 1);
            hit.column = static_cast<std::uint32_t>(pos + 1);
            hit.line_text = lines[i];
            for (std::size_t b = i >= 3 ? i - 3 : 0; b < i; ++b) hit.before.push_back(lines[b]);
            for (std::size_t a = i + 1; a < lines.size() && a <= i + 3; ++a) hit.after.push_back(lines[a]);
            hits.push_back(std::move(hit));
        }
    }
}

}  // namespace

std::vector<wire::NoteSearchHit> search_vault(const fs::path& root, const std::string& query) {
    std::vector<wire::NoteSearchHit> hits;
    std::string trimmed = trim(query);
    // An empty needle would be found at position 0 of every line.
    if (trimmed.empty()) return hits;
    bool case_sensitive = has_upper(trimmed);
    search_notes(root, root, case_sensitive ? trimmed : to_lower(trimmed), case_sensitive, hits);
    return hits;
}

wire::Answer<wire::ClientMessageKind::SearchNotes> find_notes(const fs::path& dir, const std::string& query,
                                                              const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) {
        wire::server_message::NoteError err;
        err.request_id = request_id;
        err.message = *e;
        return err;
    }
    wire::server_message::NoteSearchResults r;
    r.request_id = request_id;
    r.hits = search_vault(std::get<fs::path>(root), query);
    return r;
}

}  // namespace velk::notes
