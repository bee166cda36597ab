#pragma once
// What another domain does to the lives of this node's sessions: starts one, ends one. The
// session table serves it; a domain is handed this, never the table.
#include <boost/asio/any_io_executor.hpp>

#include <string>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::sessions {

struct SpawnRequest;

class SessionControl {
public:
    virtual ~SessionControl() = default;

    // As SessionSpawner's: the session started, stored and announced, or the refusal thrown.
    virtual boost::asio::awaitable<wire::SessionInfo> spawn_session(SpawnRequest request) = 0;
    virtual boost::asio::awaitable<wire::SessionInfo> spawn_team_session(SpawnRequest request, std::string token,
                                                                         bool tls) = 0;
    // Takes the session out of the table and stops its processes; its removal is replicated.
    virtual boost::asio::awaitable<void> kill(Uuid id) = 0;
    // Where the table's own work runs: what waits on a session runs there too.
    virtual boost::asio::any_io_executor executor() const = 0;
};

}  // namespace velk::sessions
