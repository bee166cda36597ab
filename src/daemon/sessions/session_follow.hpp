#pragma once
// This node's copies of the cluster's sessions follow the replicated state: the applier of the
// session changes, and what a snapshot's sessions do to the table.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/sessions/session_needs.hpp"
#include "util/uuid.hpp"

namespace velk {
class ReplicatedRecords;
}

namespace velk::sessions {

// The copy of the session follows what the replicated state now holds for it: taken in or
// changed, or dropped once the state no longer lists it (never while it runs here).
boost::asio::awaitable<void> follow_replicated_session(std::shared_ptr<SessionManager> manager,
                                                       std::shared_ptr<SessionChannels> channels, Uuid id);

// Registers the applier of SessionCreated, SessionUpdated and SessionRemoved.
void register_session_replication(ReplicatedRecords& records, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
