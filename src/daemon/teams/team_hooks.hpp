#pragma once
// What the session manager calls for team members: the text before a headless member's turn,
// the team skill files in the member's directory, and storing a leader's answers as team messages.
#include <memory>

#include "daemon/sessions/session_manager.hpp"

namespace velk::db {
class Database;
}

namespace velk::teams {

sessions::SessionManagerOptions team_session_options(std::shared_ptr<db::Database> database);

}  // namespace velk::teams
