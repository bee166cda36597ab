/*
 * Stores texts of several code points under ids from 0x110000 up, where the id minus first_id is
 * the index into texts_. Joining looks a text up in ids_ first and takes a slot only for a new
 * one, from free_ before growing texts_. The three containers describe the same slots, so they
 * must change together.
 */
#include "term/term_clusters.hpp"

namespace velk::term {

const std::u32string& Clusters::text(char32_t id) const {
    static const std::u32string unknown(1, U'\uFFFD');
    const auto i = static_cast<std::size_t>(id - first_id);
    return i < texts_.size() && !texts_[i].empty() ? texts_[i] : unknown;
}

// Adding U+0301 to 'e' in an empty table gives 0x110000, and the same pair later finds that id
// again. The cell's previous id is not released here, because other cells may still hold it.
std::optional<char32_t> Clusters::join(char32_t cell, char32_t mark) {
    std::u32string joined = is_id(cell) ? text(cell) : std::u32string(1, cell);
    if (joined.size() >= max_code_points) return cell;
    joined.push_back(mark);
    if (auto it = ids_.find(joined); it != ids_.end()) return it->second;
    char32_t id;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
    } else if (texts_.size() < capacity) {
        id = first_id + static_cast<char32_t>(texts_.size());
        texts_.emplace_back();
    } else {
        return std::nullopt;
    }
    texts_[static_cast<std::size_t>(id - first_id)] = joined;
    ids_.emplace(std::move(joined), id);
    return id;
}

void Clusters::append_utf8(std::string& out, char32_t c) const {
    char buf[4];
    if (!is_id(c)) {
        out.append(buf, encode_utf8(c, buf));
        return;
    }
    for (char32_t cp : text(c)) out.append(buf, encode_utf8(cp, buf));
}

void Clusters::keep_only(const std::vector<bool>& in_use) {
    for (std::size_t i = 0; i < texts_.size(); ++i) {
        // `in_use` is indexed by id minus first_id; slots beyond its end count as unused.
        if (texts_[i].empty() || (i < in_use.size() && in_use[i])) continue;
        // The text is the map's key, so the entry must go before the text is cleared.
        ids_.erase(texts_[i]);
        texts_[i].clear();
        free_.push_back(first_id + static_cast<char32_t>(i));
    }
}

void Clusters::clear() {
    texts_.clear();
    free_.clear();
    ids_.clear();
}

std::size_t encode_utf8(char32_t c, char* out) {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    // U+20AC comes out as E2 82 AC: the top 4 bits, then two groups of 6.
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

}  // namespace velk::term
