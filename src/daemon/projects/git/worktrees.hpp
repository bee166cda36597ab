#pragma once
// A project's git worktrees: git is the authority on which exist; the stored rows remember the
// base commit, the creation time and the team of those the daemon made.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/projects/git/git_runner.hpp"
#include "wire/answer.hpp"

namespace velk::db {
class Database;
}

namespace velk::projects::git {

struct WorktreeEntry {
    std::string path;
    std::string head;
    std::optional<std::string> branch;  // without refs/heads/; absent when detached
};

// Reads `git worktree list --porcelain`.
std::vector<WorktreeEntry> parse_worktree_list(std::string_view output);

// Nothing when `short_desc` is 1-64 bytes of ASCII letters, digits, '-' and '_' not starting
// with '-' or '.'; else the reason.
std::optional<std::string> validate_short_desc(std::string_view short_desc);

// The canonical form of an existing path, else the path as given.
std::string canonicalize_or_keep(const std::string& path);

// `database` may be null: the stored-row steps are skipped then.
wire::Answer<wire::ClientMessageKind::ListWorktrees> list_worktrees(const Uuid& project_id,
                                                                    const std::optional<GitProjectContext>& context,
                                                                    const std::shared_ptr<db::Database>& database);
wire::Answer<wire::ClientMessageKind::CreateWorktree> create_worktree(const Uuid& project_id,
                                                                      const std::optional<GitProjectContext>& context,
                                                                      const std::shared_ptr<db::Database>& database,
                                                                      const std::string& short_desc,
                                                                      const std::optional<std::string>& base_ref);
wire::Answer<wire::ClientMessageKind::RemoveWorktree> remove_worktree(const Uuid& project_id,
                                                                      const std::optional<GitProjectContext>& context,
                                                                      const std::shared_ptr<db::Database>& database,
                                                                      const std::string& path, bool force);

}  // namespace velk::projects::git
