#pragma once
// A compiled regular expression (PCRE2, UTF with Unicode properties, so \s and classes follow
// Unicode). Searches anywhere in the subject.
#include <memory>
#include <string>
#include <string_view>

namespace velk {

class Regex {
public:
    // Throws velk::Error with the compiler's message (and offset) when the pattern is invalid.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool search(std::string_view subject) const;
    const std::string& pattern() const { return pattern_; }

private:
    struct Impl;
    std::string pattern_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk
