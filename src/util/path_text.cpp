/*
 * Turns the NUL test into an exception with the shared message.
 */
#include "util/path_text.hpp"

#include "util/error.hpp"

namespace velk {

void require_path_without_nul(std::string_view path) {
    if (has_nul(path)) throw Error(std::string(kPathWithNul));
}

}  // namespace velk
