// Compiles a PCRE2 pattern once in the constructor and runs it on each searched subject with match
// data made for that call. The width macro must stand before pcre2.h, which uses it to map the
// generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include "util/error.hpp"

namespace velk {

// Owns the compiled code, which stays null when compiling fails.
struct Regex::Impl {
    pcre2_code* code = nullptr;
    ~Impl() {
        if (code) pcre2_code_free(code);
    }
};

Regex::Regex(std::string_view pattern) : pattern_(pattern), impl_(std::make_unique<Impl>()) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                                &error, &offset, nullptr);
    if (!impl_->code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(error, buf, sizeof buf);
        throw Error(std::string(reinterpret_cast<const char*>(buf)) + " at offset " + std::to_string(offset));
    }
}

// Defaulted here, where Impl is complete; in the header unique_ptr could not delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view subject) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
    if (!md) return false;
    // Invalid UTF-8 in the subject is not a match rather than an error.
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    // PCRE2 reports both "no match" and errors as negative numbers, so either one yields false.
    return rc >= 0;
}

}  // namespace velk
