#pragma once
// Whether a folder and everything beneath it is in the hands of trusted accounts alone: a program
// working there reads and runs what it finds at any depth, through the links it finds as well.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace velk::platform {

struct TreeControl {
    enum class Kind {
        none,        // nobody but root and the trusted account could change anything there
        other,       // `entry` can be changed by `who`
        too_many,    // more than the limit of entries was met before the walk ended
        unreadable,  // the folder `entry` could not be listed (`who` holds why)
    };
    Kind kind = Kind::none;
    std::filesystem::path entry;
    std::string who;
};

struct TreeWalk {
    // The most entries looked at beneath the root; one more ends the walk as too_many.
    std::size_t limit = 0;
    // Each entry judged to be in trusted hands, with its lstat, as it is met.
    std::function<void(const std::filesystem::path& entry, const struct stat& st)> seen;
};

// Walks `root` (a folder or any other entry) as controlled_beside judges a path: the way to it,
// then every entry beneath it, none of whose links is taken for itself. Each entry must belong to
// root or `runs_as` and be writable by nobody else (platform::other_writer); a link must also
// lead, through folders nobody else may rearrange, to such an entry, and a folder it leads to is
// walked as well, wherever it lies. A folder is walked once, by whatever name it is met.
TreeControl control_of_tree(const std::filesystem::path& root, uid_t runs_as, const TreeWalk& walk);

}  // namespace velk::platform
