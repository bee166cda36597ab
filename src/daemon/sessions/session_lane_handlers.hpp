#pragma once
// What a client connection asks of the sessions at its start and end: the initial session list,
// and the release of its claims and open sessions. Without a session table each does nothing
// (the list is empty).

#include <memory>
#include <string>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

class SessionManager;

// The replies of a ListSessions request.
boost::asio::awaitable<rpc::Replies> list_sessions(std::shared_ptr<SessionManager> manager);
// Releases the session claims held under `connection_id`; the released sessions.
boost::asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<SessionManager> manager,
                                                                    std::string connection_id);
// Lowers a live session's attached-client count by one; unknown sessions are skipped.
void detach_session(SessionManager* manager, const Uuid& session_id);

}  // namespace velk::sessions
