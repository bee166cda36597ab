#pragma once
// What a client connection asks of the sessions at its start and end: the initial session list,
// and the release of its claims and open sessions.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::sessions {

// The replies of a ListSessions request.
boost::asio::awaitable<rpc::Replies> list_sessions(std::shared_ptr<DaemonContext> state);
// Releases the session claims held under `connection_id`; the released sessions.
boost::asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<DaemonContext> state,
                                                                    std::string connection_id);
// Lowers a live session's attached-client count by one; unknown sessions are skipped.
void detach_session(DaemonContext& state, const Uuid& session_id);

}  // namespace velk::sessions
