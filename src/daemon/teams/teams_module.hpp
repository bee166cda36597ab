#pragma once
// Teams of agent sessions: a leader and workers on their own checkouts that coordinate through
// the velk tool's team server.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/core/daemon_module.hpp"
#include "daemon/teams/team_needs.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::teams {

std::unique_ptr<DaemonModule> make_teams_module(NeedsOf<TeamNeeds> needs);

// Start-up hands over the previous run's session records before the modules start; the team
// members among them are started again.
void remember_previous_run(std::vector<wire::SessionInfo> sessions, std::map<Uuid, std::string> resume_ids);

}  // namespace velk::teams
