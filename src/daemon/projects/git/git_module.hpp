#pragma once
// Git and worktrees of a project: status, diff, the repository-changing actions and worktrees.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/projects/project_needs.hpp"

namespace velk::projects::git {

std::unique_ptr<DaemonModule> make_git_module(NeedsOf<ProjectNeeds> needs);

}  // namespace velk::projects::git
