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

}  // namespace velk::teams
