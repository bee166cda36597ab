#include "daemon/sessions/session_follow.hpp"

#include <utility>

#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace replicated = wire::state_mutation;

namespace {

Uuid session_of(const wire::StateMutation& m) {
    if (const auto* v = m.get_if<replicated::SessionCreated>()) return v->session.info.id;
    if (const auto* v = m.get_if<replicated::SessionUpdated>()) return v->session.info.id;
    return m.get_if<replicated::SessionRemoved>()->session_id;
}

// Sessions are this node's own business: who runs them decides where requests go.
asio::awaitable<void> apply_session_change(SessionNeeds state, wire::StateMutation change) {
    auto manager = state.session_manager;
    if (!manager) co_return;
    const Uuid id = session_of(change);
    // A removal of a session that runs here is refused, and the session announced again, also
    // when an announcement has put it back in the state since the removal came.
    if (change.get_if<replicated::SessionRemoved>() && manager->lookups().is_local_live_session(id)) {
        co_await manager->mirrors().reassert_after_refused_removal(id);
        co_return;
    }
    FollowParts parts{std::shared_ptr<const SessionOwnership>(manager, &std::as_const(*manager).ownership()),
                      std::shared_ptr<const SessionLookups>(manager, &manager->lookups()),
                      std::shared_ptr<SessionMirrors>(manager, &manager->mirrors()), std::move(state.channels)};
    co_await follow_replicated_session(std::move(parts), id);
}

}  // namespace

asio::awaitable<void> follow_replicated_session(FollowParts parts, Uuid id) {
    if (!parts.ownership || !parts.lookups || !parts.mirrors) co_return;
    auto node = parts.ownership->link();
    if (!node) co_return;
    if (auto snapshot = co_await cluster_sessions(*node).state_session_snapshot(id)) {
        // Its own clients hear of changes to a session this node runs as they are made.
        if (parts.lookups->is_local_live_session(id)) co_return;
        auto info = std::make_shared<const wire::SessionInfo>(snapshot->info);
        // This node's clients learn of a session another node started, and of each change made
        // to it there, as they would of their own.
        const bool news = co_await parts.mirrors->apply_replicated(std::move(*snapshot));
        if (news) parts.channels->session_created_tx.send(std::move(info));
        co_return;
    }
    const auto dropped = parts.mirrors->drop_replicated_session_mirror(id);
    if (dropped == SessionMirrors::Drop::dropped) parts.channels->session_killed_tx.send(id);
    // Only the node that runs a session ends it; the cluster hears at once that it lives.
    if (dropped == SessionMirrors::Drop::refused) co_await parts.mirrors->reassert_after_refused_removal(id);
}

void register_session_replication(ReplicatedRecords& records, NeedsOf<SessionNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::SessionCreated, Kind::SessionUpdated, Kind::SessionRemoved},
                      [needs](wire::StateMutation change) {
                          auto state = needs();
                          return apply_session_change(std::move(state), std::move(change));
                      });
}

}  // namespace velk::sessions
