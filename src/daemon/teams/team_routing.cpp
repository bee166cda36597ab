// Where a team request runs: on the node of the member it routes by, or, for a team without
// members, on the node of its project, else on the node it was made on (which its record names). A request that arrives
// before this node has heard of the team or of that member waits a little for the replicated record.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/team_support.hpp"

namespace velk::teams {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

// Records reach a peer within moments of a change; longer means the record is gone, not late.
constexpr auto kRecordWait = std::chrono::seconds(5);
constexpr auto kRecheck = std::chrono::milliseconds(250);

// Waits until `known()` holds, waking on every value of `rx` and re-checking at least every
// `kRecheck` (not every record arrival is announced); gives up at `deadline`.
template <typename Receiver, typename Known>
asio::awaitable<bool> wait_known(Lasting<Receiver> rx, Known known, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    while (!co_await known()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return false;
        asio::steady_timer timer(ex, std::min<std::chrono::steady_clock::duration>(kRecheck, deadline - now));
        auto woke = co_await (rx->recv() || timer.async_wait(asio::use_awaitable));
        if (woke.index() == 0 && std::get<0>(woke).status == RecvStatus::closed) {
            asio::steady_timer pause(ex, std::min<std::chrono::steady_clock::duration>(kRecheck, deadline - now));
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    co_return true;
}

}  // namespace

std::optional<Uuid> team_routing_session(const wire::Team& team, const std::optional<Uuid>& to) {
    if (to && !to->is_nil()) return *to;
    if (!team.leader_session_id.is_nil()) return team.leader_session_id;
    if (!team.worker_session_ids.empty()) return team.worker_session_ids.front();
    return std::nullopt;
}

bool TeamService::gave_up_on(const Uuid& id) {
    std::lock_guard lock(gave_up_mutex_);
    return gave_up_.contains(id);
}

void TeamService::give_up_on(const Uuid& id) {
    std::lock_guard lock(gave_up_mutex_);
    gave_up_.insert(id);
}

asio::awaitable<std::optional<wire::Team>> TeamService::known_team(Uuid team_id) {
    if (auto team = table_.get(team_id)) co_return team;
    if (!state_.cluster->is_clustered() || table_.removed(team_id) || gave_up_on(team_id)) co_return std::nullopt;
    auto rx = state_.channels->team_change_tx.subscribe();
    auto known = [this, &team_id]() -> asio::awaitable<bool> { co_return table_.get(team_id).has_value(); };
    if (!co_await wait_known<decltype(rx)>(rx, known, std::chrono::steady_clock::now() + kRecordWait))
        give_up_on(team_id);
    co_return table_.get(team_id);
}

asio::awaitable<void> TeamService::await_member_record(Uuid member) {
    auto node = state_.session_ownership->link();
    if (!node || !state_.cluster->is_clustered() || state_.session_lookups->is_local_live_session(member)) co_return;
    auto rx = state_.session_channels->session_created_tx.subscribe();
    auto known = [&node, &member]() -> asio::awaitable<bool> {
        co_return (co_await cluster_sessions(*node).state_session_owner(member)).kind != SessionOwner::Kind::unknown;
    };
    const bool is_known = co_await known();
    if (is_known || gave_up_on(member)) co_return;
    if (co_await wait_known<decltype(rx)>(rx, known, std::chrono::steady_clock::now() + kRecordWait)) co_return;
    give_up_on(member);
    log::warn(log_target::teams, "no node is known to run this team member; the request runs here",
              {{"session_id", member.to_string()}});
}

namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

// How long the node serving a team request may take: a wait or hand-off runs as long as the
// request asks, and the margin also covers a hand-off's worker start before its wait.
std::chrono::milliseconds forward_timeout(const wire::ClientMessage& request) {
    auto waiting = [](const std::optional<std::uint64_t>& timeout_ms) {
        return std::chrono::milliseconds(wait_limit_ms(timeout_ms)) + std::chrono::seconds(60);
    };
    if (const auto* m = request.get_if<cm::Handoff>()) return waiting(m->timeout_ms);
    if (const auto* m = request.get_if<cm::TeamWait>()) return waiting(m->timeout_ms);
    if (request.get_if<cm::RelayTeamMessage>() || request.get_if<cm::GetTeamMessages>() ||
        request.get_if<cm::RefreshTeamLeader>())
        return kMemberForwardTimeout;
    return rpc::kForwardTimeout;
}

}  // namespace

asio::awaitable<std::optional<Uuid>> TeamService::routing_member(wire::ClientMessage request) {
    if (const auto* m = request.get_if<cm::GetTeamInbox>()) co_return m->session_id;
    const Uuid team_id = *wire::client_message_target_id(request);
    auto team = co_await known_team(team_id);
    if (!team) co_return std::nullopt;  // answered here: no such team
    if (const auto* m = request.get_if<cm::RelayTeamMessage>()) co_return team_routing_session(*team, m->to_session_id);
    if (request.get_if<cm::RefreshTeamLeader>()) {
        if (team->headless || team->leader_session_id.is_nil()) co_return std::nullopt;  // refused here
        co_return team->leader_session_id;
    }
    co_return team_routing_session(*team, std::nullopt);
}

asio::awaitable<void> TeamService::remember_made_on(Uuid node, rpc::Replies replies) {
    for (const auto& r : replies) {
        const auto* created = r.get_if<sm::TeamCreated>();
        if (!created || team_routing_session(created->team, std::nullopt)) continue;
        const Uuid team = created->team.id;
        homes_.put(team, node);
        if (!state_.database) continue;
        auto store = [db = state_.database, team, node] {
            try {
                db_save_team_node(*db, team, node);
            } catch (const std::exception& e) {
                log::warn(log_target::teams, "failed to store a team's node",
                          {{"team_id", team.to_string()}, {"node_id", node.to_string()}, {"error", e.what()}});
            }
        };
        co_await run_blocking(std::move(store));
    }
}

asio::awaitable<rpc::Owner> TeamService::team_owner(wire::ClientMessage request) {
    rpc::Owner here;
    auto node = state_.session_ownership ? state_.session_ownership->link() : nullptr;
    if (!node || !state_.cluster->is_clustered()) co_return here;
    const Uuid team_id = *wire::client_message_target_id(request);
    auto member = co_await routing_member(request);
    if (!member || member->is_nil()) {
        // A team without members runs on its project's node, else on the node it was made on.
        auto team = table_.get(team_id);
        if (!team) co_return here;
        auto project_svc = team->project_id ? state_.project_service->get() : nullptr;
        auto location = project_svc ? project_svc->registry()->locate(*team->project_id) : std::nullopt;
        if (location && location->node_id) {
            if (*location->node_id == state_.cluster->own_node_id()) co_return here;
            log::info(log_target::teams, "team without members: forwarding to its project's node",
                      {{"team_id", team_id.to_string()}, {"node_id", location->node_id->to_string()}});
            co_return rpc::Owner{rpc::Owner::Kind::node, *location->node_id, forward_timeout(request)};
        }
        auto made_on = team->node_id ? team->node_id : homes_.find(team_id);
        if (!made_on || *made_on == node->node_id()) co_return here;
        co_return rpc::Owner{rpc::Owner::Kind::node, *made_on, forward_timeout(request)};
    }
    co_await await_member_record(*member);
    auto owner = co_await cluster_sessions(*node).state_session_owner(*member);
    if (owner.kind != SessionOwner::Kind::node || owner.node_id == node->node_id()) co_return here;
    co_return rpc::Owner{rpc::Owner::Kind::node, owner.node_id, forward_timeout(request)};
}

}  // namespace velk::teams
