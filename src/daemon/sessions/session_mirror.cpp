// Local copies of sessions that live on other nodes, and the re-announcement of our own.
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/error.hpp"

namespace velk::session {

namespace asio = boost::asio;

asio::awaitable<void> SessionManager::apply_replicated(wire::SessionSnapshot snapshot) {
    auto node = cluster_node();
    const Uuid id = snapshot.info.id;
    std::unique_lock table(table_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
        auto& s = *it->second;
        std::lock_guard lock(s.mutex);
        s.claimed_by_name = snapshot.info.claimed_by;
        s.claimed_by_connection = snapshot.info.claim_id;
        s.info = std::move(snapshot.info);
        if (!s.pty && !s.agent_backend) s.history_lines = std::move(snapshot.output_history);
        co_return;
    }
    if (node && snapshot.node_id == node->node_id()) {
        log::info(log_target::session, "apply_replicated: skipping ghost session owned by this node",
                  {{"session_id", id.to_string()}});
        co_return;
    }
    auto mirror = std::make_shared<Session>();
    mirror->claimed_by_name = snapshot.info.claimed_by;
    mirror->claimed_by_connection = snapshot.info.claim_id;
    mirror->info = std::move(snapshot.info);
    mirror->history_lines = std::move(snapshot.output_history);
    mirror->output = std::make_shared<SessionOutput>();
    mirror->resume_id = std::make_shared<ResumeIdCell>();
    mirror->is_local = false;
    sessions_[id] = std::move(mirror);
}

SessionManager::MirrorDrop SessionManager::drop_replicated_session_mirror(const Uuid& id) {
    SessionPtr s;
    {
        std::shared_lock lock(table_mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return MirrorDrop::not_present;
        s = it->second;
    }
    bool alive;
    {
        std::lock_guard lock(s->mutex);
        alive = s->is_live_here();
    }
    if (alive) {
        log::warn(log_target::session,
                  "remove_replicated_session: refused - local PTY/SDK is still alive; will re-announce to leader",
                  {{"session_id", id.to_string()}});
        return MirrorDrop::refused;
    }
    {
        std::unique_lock lock(table_mutex_);
        sessions_.erase(id);
    }
    unmark_live_owned(id);
    log::info(log_target::session, "remove_replicated_session: dropped local mirror", {{"session_id", id.to_string()}});
    return MirrorDrop::dropped;
}

asio::awaitable<void> SessionManager::reassert_owned_sessions() {
    auto node = cluster_node();
    if (!node) co_return;
    const Uuid own = node->node_id();
    for (const auto& id : list()) {
        SessionOwner owner = co_await node->state_session_owner(id);
        if (owner.kind == SessionOwner::Kind::node && owner.node_id == own) continue;
        SessionPtr s;
        try {
            s = get_session(id);
        } catch (const Error&) {
            continue;
        }
        wire::SessionSnapshot snapshot;
        {
            std::lock_guard lock(s->mutex);
            snapshot = s->snapshot();
        }
        log::info(log_target::session, "reassert: re-announcing live owned session missing/mis-owned in cluster state",
                  {{"session_id", id.to_string()}});
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionUpdated{std::move(snapshot)})};
        co_await replicate_session_info(std::move(mutation));
    }
}

}  // namespace velk::session
