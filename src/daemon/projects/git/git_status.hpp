#pragma once
// The read-only git requests of a project: the repository's status and the patch of one path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/projects/git/git_runner.hpp"
#include "wire/answer.hpp"

namespace velk::projects::git {

struct ParsedStatus {
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead = 0;
    std::uint32_t behind = 0;
    std::vector<wire::GitChange> staged;
    std::vector<wire::GitChange> unstaged;
    std::vector<std::string> untracked;
};

// Reads `git status --porcelain=v2 --branch -z`. Records that do not fit their form are skipped;
// names that are not UTF-8 keep their place with U+FFFD for each bad part.
ParsedStatus parse_git_status_v2(std::string_view output);

// Appends the index side of a two-byte code to `staged` and the work-tree side to `unstaged`
// ("." on a side means unchanged there).
void classify_git_xy(std::string_view code, const std::string& path, const std::optional<std::string>& old_path,
                     std::vector<wire::GitChange>& staged, std::vector<wire::GitChange>& unstaged);

// GitStatusResult (is_repo false outside a repository) or GitError.
wire::Answer<wire::ClientMessageKind::GitStatus> git_status(const Uuid& project_id,
                                                            const std::optional<GitProjectContext>& context);
// GitDiffResult or GitError; `path` goes to git after "--", exactly as given.
wire::Answer<wire::ClientMessageKind::GitDiff> git_diff(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context,
                                                        const std::string& path, bool staged);

}  // namespace velk::projects::git
