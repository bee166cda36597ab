#pragma once
// A message text that one decode owns and takes apart as it reads it: its strings are unescaped
// where they stand (the reader's views point into it), and once a field holds what a large string
// of it says, the pages that string filled are given back, since nothing reads them again. A
// message of hundreds of megabytes is then not held twice. While it lives, it is this thread's
// owned text; the field readers ask here whether what they copy lies in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/memory_pages.hpp"

namespace velk::json {

// Strings from this size up give their pages back once taken.
inline constexpr std::size_t kLargeText = 1 << 20;

class OwnedText {
public:
    explicit OwnedText(std::string& text);
    ~OwnedText();
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;

    char* data() const { return begin_; }
    std::size_t size() const { return size_; }

    // This thread's owned text, if any, when `text` is a large part of it that nothing has given back.
    static OwnedText* holding(std::string_view text);
    // Gives back the whole pages of text[from, to) not given back yet; `from` moves to where that
    // stopped. `text` is a part of this text.
    void give_back(std::string_view text, std::size_t& from, std::size_t to);

private:
    char* begin_;
    std::size_t size_;
    OwnedText* outer_;
    std::vector<PageSpan> given_;  // what went back
};

// `out` becomes `text`; a large text of this thread's owned text is copied a piece at a time, and
// the pages of each piece go back once it is copied.
void take_text(std::string_view text, std::string& out);

}  // namespace velk::json
