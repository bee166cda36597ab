#include "daemon/sessions/session_mirrors.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

constexpr int kFollowUpPasses = 10;
constexpr std::chrono::seconds kFollowUpInterval{1};

// The session as this node holds it now; nothing once it has gone from the table.
std::optional<wire::SessionSnapshot> held_snapshot(const SessionLookups& lookups, const Uuid& id) {
    SessionPtr s;
    try {
        s = lookups.get_session(id);
    } catch (const Error&) {
        return std::nullopt;
    }
    return s->snapshot();
}

// Whether a copy differs in what clients are told of. How many follow the session and when it was
// last used are not: the node that runs it tells its own clients of neither (they travel with the
// next change that is told), and each subscription anywhere in the cluster changes both.
bool told_apart(const wire::SessionInfo& held, const wire::SessionInfo& incoming) {
    wire::SessionInfo same_follow = held;
    same_follow.attached_clients = incoming.attached_clients;
    same_follow.last_active = incoming.last_active;
    return wire::to_json_text(same_follow) != wire::to_json_text(incoming);
}

}  // namespace

asio::awaitable<void> SessionMirrors::reassert_for_a_while(std::weak_ptr<SessionMirrors> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int pass = 0; pass < kFollowUpPasses; ++pass) {
        timer.expires_after(kFollowUpInterval);
        co_await timer.async_wait(asio::use_awaitable);
        auto mirrors = weak.lock();
        if (!mirrors) co_return;
        try {
            co_await mirrors->reassert_owned_sessions();
        } catch (const std::exception& e) {
            log::warn(log_target::session, "reassert of owned sessions failed", {{"error", e.what()}});
        }
    }
}

asio::awaitable<bool> SessionMirrors::apply_replicated(wire::SessionSnapshot snapshot) {
    auto node = owner_.link();
    const Uuid id = snapshot.info.id;
    co_return table_.change(id, [&](SessionPtr& slot) {
        if (slot)
            return slot->change([&](SessionState& s) {
                // The same record again (gossip relayed by another member, a snapshot, our own change
                // coming back) is no news to anyone.
                const bool news = told_apart(s.info, snapshot.info);
                s.claimed_by_name = snapshot.info.claimed_by;
                s.claimed_by_connection = snapshot.info.claim_id;
                s.info = std::move(snapshot.info);
                if (!s.pty && !s.agent_backend) s.history_lines = std::move(snapshot.output_history);
                return news;
            });
        if (node && snapshot.node_id == node->node_id()) {
            log::info(log_target::session, "apply_replicated: skipping ghost session owned by this node",
                      {{"session_id", id.to_string()}});
            return false;
        }
        SessionState held;
        held.claimed_by_name = snapshot.info.claimed_by;
        held.claimed_by_connection = snapshot.info.claim_id;
        held.info = std::move(snapshot.info);
        held.history_lines = std::move(snapshot.output_history);
        held.is_local = false;
        slot = std::make_shared<Session>(std::move(held), SessionParts{});
        return true;
    });
}

SessionMirrors::Drop SessionMirrors::drop_replicated_session_mirror(const Uuid& id) {
    const SessionPtr s = table_.find(id);
    if (!s) return Drop::not_present;
    const bool alive = s->read([](const SessionState& st) { return st.is_live_here(); });
    if (alive) {
        log::warn(log_target::session,
                  "remove_replicated_session: refused - local PTY/SDK is still alive; will re-announce to leader",
                  {{"session_id", id.to_string()}});
        return Drop::refused;
    }
    table_.take(id);
    owner_.dropped(id);
    log::info(log_target::session, "remove_replicated_session: dropped local mirror", {{"session_id", id.to_string()}});
    return Drop::dropped;
}

asio::awaitable<void> SessionMirrors::reassert_owned_sessions() {
    auto node = owner_.link();
    if (!node) co_return;
    const Uuid own = node->node_id();
    for (const auto& id : lookups_.list()) {
        SessionOwner owner = co_await cluster_sessions(*node).state_session_owner(id);
        if (owner.kind == SessionOwner::Kind::node && owner.node_id == own) continue;
        auto snapshot = held_snapshot(lookups_, id);
        if (!snapshot) continue;
        log::info(log_target::session, "reassert: re-announcing live owned session missing/mis-owned in cluster state",
                  {{"session_id", id.to_string()}});
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionUpdated{std::move(*snapshot)})};
        co_await owner_.replicate(std::move(mutation));
    }
}

asio::awaitable<void> SessionMirrors::reassert_after_refused_removal(Uuid id) {
    auto snapshot = held_snapshot(lookups_, id);
    if (!snapshot) co_return;
    log::warn(log_target::cluster_bridge,
              "reassert: immediately re-announcing live session after refused replicated removal",
              {{"session_id", id.to_string()}});
    wire::StateMutation announce(wire::state_mutation::SessionUpdated{std::move(*snapshot)});
    co_await owner_.replicate(std::move(announce));
    owner_.follow_up();
}

}  // namespace velk::sessions
