#pragma once
// A compiled regular expression (PCRE2 with UTF and Unicode properties, so \s is Unicode white
// space), shared read-only between threads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agents {

struct PatternMatch {
    std::size_t start = 0;
    std::size_t end = 0;
    // Group texts by number (0 is the whole match); unset groups are empty.
    std::vector<std::string> groups;
};

class Pattern {
public:
    // Throws velk::Error with `what` when the pattern does not compile.
    Pattern(std::string_view pattern, std::string_view what);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after `offset`.
    std::optional<PatternMatch> find(std::string_view text, std::size_t offset = 0) const;
    // Every non-overlapping match, left to right.
    std::vector<PatternMatch> find_all(std::string_view text) const;
    // The text with every match removed.
    std::string remove_all(std::string_view text) const;

private:
    // `text_checked`: `text` is known to be valid UTF-8 (an earlier search of it succeeded).
    std::optional<PatternMatch> find_in(std::string_view text, std::size_t offset, bool text_checked) const;
    void* code_ = nullptr;
};

}  // namespace velk::agents
