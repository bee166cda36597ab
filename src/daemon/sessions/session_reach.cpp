/*
 * Turns a null manager into a count of zero, so callers need no check.
 */
#include "daemon/sessions/session_reach.hpp"

#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

std::size_t live_session_count(const SessionManager* manager) {
    return manager ? manager->lookups().live_session_count() : 0;
}

}  // namespace velk::sessions
