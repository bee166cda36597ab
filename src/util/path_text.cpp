#include "util/path_text.hpp"

#include "util/error.hpp"

namespace velk {

void require_path_without_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) throw Error("invalid path: contains a NUL character");
}

}  // namespace velk
