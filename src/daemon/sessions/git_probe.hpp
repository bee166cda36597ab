#pragma once
// The git top-level directory of a working directory, when it is inside a repository.
#include <optional>
#include <string>

namespace velk::sessions {

// Runs `git -C <dir> rev-parse --show-toplevel`; blocks. Absent when git is missing, fails or
// prints something that is not UTF-8.
std::optional<std::string> git_toplevel(const std::string& working_dir);

}  // namespace velk::sessions
