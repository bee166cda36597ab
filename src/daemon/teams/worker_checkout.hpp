#pragma once
// Where a team worker works: a git worktree on a branch of its own under the leader's
// directory, or a plain sandbox directory when that is no repository; and the environment
// that tells the worker its index, database name, ports and branch. Git runs as the account
// given, else (none given) as the account of the repository, as project git does, so what it
// makes is that account's. Everything here blocks.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/uuid.hpp"

namespace velk::teams {

struct WorkerCheckout {
    std::string working_dir;
    std::optional<std::string> branch;
};

std::string worker_branch_name(const Uuid& team_id, const Uuid& session_id);
// Whom a team that names no account runs as in `dir`, as project git chooses
// (projects::git::repository_account): the daemon itself (none), or the account whose folder or
// repository it is. Throws velk::Error saying what to set when that is no account of this machine.
std::optional<std::string> unnamed_team_account(const std::string& dir);
// Throws velk::Error with the reason.
WorkerCheckout provision_worker_worktree(const std::string& leader_dir, const Uuid& team_id, const Uuid& session_id,
                                         const std::optional<std::string>& user);
void remove_worker_worktree(const std::string& leader_dir, const Uuid& session_id,
                            const std::optional<std::string>& user);
bool is_managed_team_branch(const std::string& branch);
std::map<std::string, std::string> worker_env_vars(const Uuid& team_id, std::uint32_t index,
                                                   const std::optional<std::string>& branch);

struct GitRunOutput {
    std::string stdout_text;
    bool success = false;
    std::string stderr_text;
};
// git <args...> in <dir> as `user` (none: the repository's account); throws velk::Error "git <args>: <cause>" when git cannot start.
GitRunOutput run_git_for_merge(const std::string& dir, const std::vector<std::string>& args,
                               const std::optional<std::string>& user);

}  // namespace velk::teams
