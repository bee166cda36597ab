#pragma once
// What other parts of the daemon ask of this node's sessions one call at a time, without the
// session manager's header: each answers nothing on a daemon that runs none.
#include <cstddef>

namespace velk::sessions {

class SessionManager;

// The sessions that run here.
std::size_t live_session_count(const SessionManager* manager);

}  // namespace velk::sessions
