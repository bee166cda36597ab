#pragma once
// The requests that change a project's repository: commit, push, pull, stage and unstage. Each
// checks its request before the project is looked up, then hands the run to run_git_action.
#include <string>
#include <vector>

#include "daemon/projects/git/git_runner.hpp"

namespace velk::projects::git {

wire::ServerMessage git_commit(const Uuid& project_id, const std::optional<GitProjectContext>& context,
                               const std::string& message);
wire::ServerMessage git_push(const Uuid& project_id, const std::optional<GitProjectContext>& context);
wire::ServerMessage git_pull(const Uuid& project_id, const std::optional<GitProjectContext>& context);
wire::ServerMessage git_stage(const Uuid& project_id, const std::optional<GitProjectContext>& context,
                              const std::vector<std::string>& paths);
wire::ServerMessage git_unstage(const Uuid& project_id, const std::optional<GitProjectContext>& context,
                                const std::vector<std::string>& paths);

}  // namespace velk::projects::git
