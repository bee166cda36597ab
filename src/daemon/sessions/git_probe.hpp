#pragma once
// The git top-level directory of a working directory, when it is inside a repository.
#include <optional>
#include <string>

namespace velk::sessions {

// Runs `git -C <dir> rev-parse --show-toplevel`; blocks. Absent when git is missing, fails or
// prints something that is not UTF-8. Git is asked again only when what its answer rests on
// changed since it was last asked for the directory: a `.git` entry on the way up from it came,
// went or was changed, or one of those directories was replaced.
std::optional<std::string> git_toplevel(const std::string& working_dir);

}  // namespace velk::sessions
