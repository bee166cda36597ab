/*
 * Walks up from the wanted directory to its nearest existing ancestor, then creates what is
 * missing.
 */
#include "util/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace velk {

bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    std::vector<std::filesystem::path> missing;
    for (auto p = dir; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::exists(p, ec)) break;
        if (ec) return false;
        missing.push_back(p);
        // The root is its own parent; without this stop the walk would not end.
        if (p == p.parent_path()) break;
    }
    // The deepest directory was pushed first, so going backwards makes parents before children.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // The mode is applied exactly, whatever the umask.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        ::chmod(it->c_str(), 0700);
    }
    return !missing.empty();
}

}  // namespace velk
