#pragma once
// The git and worktree requests of a project as this node serves them (the router sends a
// request about another node's project there): run on the blocking pool. Each gives one reply.
#include "daemon/projects/project_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::projects::git {

// GitStatus, GitDiff, GitCommit, GitPush, GitPull, GitStage, GitUnstage, ListWorktrees,
// CreateWorktree and RemoveWorktree, one handler each.
void register_git_handlers(rpc::HandlerTable& table, NeedsOf<ProjectNeeds> needs);

}  // namespace velk::projects::git
