#pragma once
// Characters written into one cell together: a base character followed by the combining marks,
// variation selectors and joined characters that belong to it. A cell keeps one code point; a cell
// holding more keeps an id above the Unicode range that names its text in this table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::term {

class Clusters {
public:
    static constexpr char32_t first_id = 0x110000;
    // Distinct texts held at once, and code points in one text: what a stream of marks can cost.
    static constexpr std::size_t capacity = 4096;
    static constexpr std::size_t max_code_points = 16;

    static constexpr bool is_id(char32_t c) { return c >= first_id; }

    // The cell character for `cell` with `mark` after its text: `cell` itself when the text is at
    // its longest, nothing when the table is full.
    std::optional<char32_t> join(char32_t cell, char32_t mark);

    char32_t base(char32_t c) const { return is_id(c) ? text(c).front() : c; }
    char32_t last(char32_t c) const { return is_id(c) ? text(c).back() : c; }
    // The cell character's whole text as UTF-8.
    void append_utf8(std::string& out, char32_t c) const;

    std::size_t size() const { return ids_.size(); }
    // Forgets every text whose id `in_use` does not name; the rest keep their ids.
    void keep_only(const std::vector<bool>& in_use);
    void clear();

private:
    // An id this table does not hold reads as the replacement character.
    const std::u32string& text(char32_t id) const;

    std::vector<std::u32string> texts_;  // by id; an empty text is a free slot
    std::vector<char32_t> free_;
    std::unordered_map<std::u32string, char32_t> ids_;
};

// Writes c as UTF-8 at out (room for 4 bytes); returns the bytes written.
std::size_t encode_utf8(char32_t c, char* out);

}  // namespace velk::term
