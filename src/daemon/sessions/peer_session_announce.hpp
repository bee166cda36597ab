#pragma once
// What this node tells its peers of the sessions it runs: every 30 s each peer hears the list (and
// the replicated state gets back any live session it lost), and a peer that links hears it at
// once, after the node's commands.

#include <chrono>
#include <memory>

#include "daemon/sessions/session_needs.hpp"
#include "util/awaitable.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
}  // namespace velk

namespace velk::sessions {

class SessionManager;

inline constexpr std::chrono::seconds kOwnershipAnnouncePeriod{30};

// Announces the sessions once a `period` where a peer has room for it; ends once the table or
// the link is gone, or the link takes no more (its node stopped).
boost::asio::awaitable<void> announce_owned_sessions(
    std::weak_ptr<SessionManager> manager, std::weak_ptr<ClusterLink> link,
    std::chrono::steady_clock::duration period = kOwnershipAnnouncePeriod);

// The greeting of a peer that links: the sessions that live here (none, too).
void register_ownership_greeting(PeerServers& servers, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
