#pragma once
// The requests that change a project's repository: commit, push, pull, stage and unstage. Each
// checks its request before the project is looked up, then hands the run to run_git_action.
#include <string>
#include <vector>

#include "daemon/projects/git/git_runner.hpp"
#include "wire/answer.hpp"

namespace velk::projects::git {

wire::Answer<wire::ClientMessageKind::GitCommit> git_commit(const Uuid& project_id,
                                                            const std::optional<GitProjectContext>& context,
                                                            const std::string& message);
wire::Answer<wire::ClientMessageKind::GitPush> git_push(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context);
wire::Answer<wire::ClientMessageKind::GitPull> git_pull(const Uuid& project_id,
                                                        const std::optional<GitProjectContext>& context);
wire::Answer<wire::ClientMessageKind::GitStage> git_stage(const Uuid& project_id,
                                                          const std::optional<GitProjectContext>& context,
                                                          const std::vector<std::string>& paths);
wire::Answer<wire::ClientMessageKind::GitUnstage> git_unstage(const Uuid& project_id,
                                                              const std::optional<GitProjectContext>& context,
                                                              const std::vector<std::string>& paths);

}  // namespace velk::projects::git
