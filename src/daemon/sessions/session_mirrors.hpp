#pragma once
// The copies this node keeps of sessions other nodes run, made and refreshed from the replicated
// records and dropped with them, and the announcements again of this node's own live sessions
// that the replicated state lost, gives to another node, or had removed by a peer. A copy lives
// in the session table beside the sessions of this node; the table's and the sessions' locks are
// the only ones taken, never across a wait.

#include <functional>
#include <memory>

#include "daemon/core/cluster_link.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_table.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"
#include "wire/state_mutation.hpp"

namespace velk::sessions {

class SessionMirrors {
public:
    // What the part asks of the table's owner.
    struct Owner {
        // The cluster link; none while the node runs alone.
        std::function<std::shared_ptr<ClusterLink>()> link;
        // A session left this node's table as a copy was dropped.
        std::function<void(const Uuid& id)> dropped;
        std::function<boost::asio::awaitable<void>(wire::StateMutation mutation)> replicate;
        // Starts reassert_for_a_while in the owner's tasks.
        std::function<void()> follow_up;
    };

    SessionMirrors(SessionTable& table, const SessionLookups& lookups, Owner owner)
        : table_(table), lookups_(lookups), owner_(std::move(owner)) {}
    SessionMirrors(const SessionMirrors&) = delete;
    SessionMirrors& operator=(const SessionMirrors&) = delete;

    // Creates or refreshes the local copy of a replicated session. True when what clients are
    // told of it changed: a new copy, or a record that differs from the one held in more than its
    // count of followers and its time of last use.
    boost::asio::awaitable<bool> apply_replicated(wire::SessionSnapshot snapshot);
    enum class Drop { dropped, refused, not_present };
    // Removes a local copy unless the session is alive here.
    Drop drop_replicated_session_mirror(const Uuid& id);
    // Announces again the live sessions that the replicated state lost or gives to another node.
    boost::asio::awaitable<void> reassert_owned_sessions();
    // A peer removed a session that lives here: it is announced again at once, and the live
    // sessions again once a second for ten seconds (the owner's follow-up), so that a removal
    // still travelling the cluster cannot outlast the announcements.
    boost::asio::awaitable<void> reassert_after_refused_removal(Uuid id);
    // The follow-up passes, while `mirrors` stands.
    static boost::asio::awaitable<void> reassert_for_a_while(std::weak_ptr<SessionMirrors> mirrors);

private:
    SessionTable& table_;
    const SessionLookups& lookups_;
    Owner owner_;
};

}  // namespace velk::sessions
