#pragma once
// The projects domain: project records, project files and their watches, and the host file browser.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/projects/project_needs.hpp"

namespace velk::projects {

std::unique_ptr<DaemonModule> make_projects_module(NeedsOf<ProjectNeeds> needs);

}  // namespace velk::projects
