#pragma once
// This node's copies of the cluster's sessions follow the replicated state: the applier of the
// session changes, and what a snapshot's sessions do to the table.

#include <memory>

#include "daemon/sessions/session_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ReplicatedRecords;
}

namespace velk::sessions {

class SessionLookups;
class SessionMirrors;
class SessionOwnership;

// What following a copy reaches of the session table: the link the state is read through,
// whether the session runs here, the copies, and the news to this node's clients.
struct FollowParts {
    std::shared_ptr<const SessionOwnership> ownership;
    std::shared_ptr<const SessionLookups> lookups;
    std::shared_ptr<SessionMirrors> mirrors;
    std::shared_ptr<SessionChannels> channels;
};

// The copy of the session follows what the replicated state now holds for it: taken in or
// changed, or dropped once the state no longer lists it (never while it runs here). Nothing on a
// daemon without a session table.
boost::asio::awaitable<void> follow_replicated_session(FollowParts parts, Uuid id);

// Registers the applier of SessionCreated, SessionUpdated and SessionRemoved.
void register_session_replication(ReplicatedRecords& records, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
