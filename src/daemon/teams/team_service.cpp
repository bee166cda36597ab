/*
 * Creates, updates, lists and deletes teams while keeping four places in step: the table in
 * memory, the database, the replicated state and the instructions held by the session settings. A
 * change made here runs through publish, which stores it, lists it, replicates it and then gossips
 * it; a change made elsewhere enters through apply_replicated and take_replicated, which store it
 * without gossiping. Updates and deletions hold the team's lock from the first read to the answer,
 * and creation holds it while publishing. The account a team runs as is settled once and kept
 * beside the team, so that permission checks and worktree cleanup can still use it after a session
 * has ended. After a restart, restore refills the same tables from the database, and announce
 * turns finished replies into events for subscribers.
 */
#include "daemon/teams/team_service.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/session_scope.hpp"
#include "daemon/sessions/permission_args.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/sessions/session_turns.hpp"
#include "daemon/teams/replicated_team.hpp"
#include "daemon/teams/repo_exclude.hpp"
#include "daemon/teams/team_channels.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/team_wiring.hpp"
#include "daemon/teams/worker_checkout.hpp"
#include "platform/os_users.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "wire/messages.hpp"
#include "wire/state_mutation.hpp"

namespace velk::teams {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

// The team's worker_results and worker_meta maps are keyed by the text form of a session id, so
// lookups in them go through this.
std::string key_of(const Uuid& id) { return id.to_string(); }

// Compares the serialized forms, so a difference in any field that the wire format writes counts,
// timestamps included. Two copies that differ just in their stamp are therefore different teams to
// publish and take_replicated.
bool same_team(const wire::Team& a, const wire::Team& b) {
    std::string x, y;
    wire::write(x, a);
    wire::write(y, b);
    return x == y;
}

}  // namespace

// Strips ASCII whitespace from both ends; text that is all blank, or empty, gives an empty string.
// For "  ab\n" the first kept position is 2 and the last is 3, so substr takes 3 - 2 + 1 = 2
// characters.
std::string trim_text(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string team_not_found(const Uuid& id) { return "team " + id.to_string() + " not found"; }

// A worker counts as active until a result is recorded for it, whether or not its session still
// runs. With three workers and one recorded result the count is 2.
std::size_t active_worker_count(const wire::Team& team) {
    std::size_t n = 0;
    for (const auto& w : team.worker_session_ids)
        if (!team.worker_results.find(key_of(w))) ++n;
    return n;
}

// Gives the lowest index that no current worker holds. A worker gives its index up once it has a
// result and `runs` says its session has ended; one that has a result but still runs keeps it.
// With workers at 0, 1 and 2, where 1 is finished and stopped, the next index is 1, not 3.
std::uint32_t next_worker_index(const wire::Team& team, const std::function<bool(const Uuid&)>& runs) {
    std::vector<std::uint32_t> used;
    for (const auto& w : team.worker_session_ids) {
        if (team.worker_results.find(key_of(w)) && !runs(w)) continue;
        if (const auto* meta = team.worker_meta.find(key_of(w))) used.push_back(meta->index);
    }
    // Counts up from 0 until a number is not in `used`; the list is finite, so the search ends at
    // the latest one past its highest entry.
    std::uint32_t i = 0;
    while (std::find(used.begin(), used.end(), i) != used.end()) ++i;
    return i;
}

std::optional<std::string> TeamService::default_session_user() const {
    return effective_session_user(*state_.config->get());
}

SpawnContext TeamService::spawn_context() const {
    SpawnContext c;
    c.daemon_address = state_.agent_reach.daemon_endpoint;
    c.token = state_.agent_reach.auth_token;
    c.tls = state_.agent_reach.tls_enabled;
    return c;
}

// The user the project names for this node comes first. The fallback stands when there is no
// project id, no project service, no such project in the registry, or no user named by the
// project.
std::optional<std::string> TeamService::member_run_as_user(const std::optional<Uuid>& project_id,
                                                           std::optional<std::string> fallback) const {
    auto project_svc = project_id ? state_.project_service->get() : nullptr;
    if (!project_svc) return fallback;
    auto project = project_svc->registry()->find(*project_id);
    if (!project) return fallback;
    // Stays empty while this node has no id of its own; the project is then asked without a node
    // key.
    std::optional<std::string> node_key;
    if (auto own = state_.cluster->own_node_id()) node_key = own->to_string();
    if (auto user = projects::project_run_as_user(*project, node_key)) return user;
    return fallback;
}

// The first call settles the account from the project and the settings and records it; later calls
// return the recorded one, so a change of settings does not move an existing team to another
// account. The team's own account is filed under the team's id, in the place where a member's
// would have the member's id.
RunAs TeamService::team_account(const wire::Team& team) {
    if (auto kept = accounts_.find(team.id)) return *kept;
    RunAs now{member_run_as_user(team.project_id, default_session_user())};
    remember_account(team.id, team.id, now);
    return now;
}

// Memory is updated first and a database failure is just logged, so the account holds for as long
// as this process runs even if it could not be stored.
void TeamService::remember_account(const Uuid& team_id, const Uuid& id, const RunAs& account) {
    accounts_.put(team_id, id, account);
    if (!state_.database) return;
    try {
        db_save_team_account(*state_.database, StoredTeamAccount{team_id, id, account.user});
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to store a team's account",
                  {{"team_id", team_id.to_string()}, {"id", id.to_string()}, {"error", e.what()}});
    }
}

// Two kinds of empty are kept apart here. No value means that no local session could be found to
// ask, while a RunAs whose user is empty means that the session was found and names no user. A
// session on another node counts as not found.
std::optional<RunAs> TeamService::session_account(const Uuid& session_id) const {
    if (!state_.session_lookups) return std::nullopt;
    try {
        auto s = state_.session_lookups->get_session(session_id);
        if (!s) return std::nullopt;
        auto v = s->view();
        if (!v.is_local) return std::nullopt;
        return RunAs{v.info.run_as_user};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Looks from the most certain source to the least: the account of the session running here, then
// the one recorded for this member, then the team's. The last step may record an account for the
// team as a side effect.
RunAs TeamService::member_account(const wire::Team& team, const Uuid& member) {
    if (auto running = session_account(member)) return *running;
    if (auto kept = accounts_.find(member)) return *kept;
    return team_account(team);
}

// An asker whose session is not found on this node has no account to compare with, so it is
// refused instead of being treated as one without a user.
RunAs TeamService::asker_account(const rpc::SessionScope& asker) const {
    auto account = session_account(asker.session_id);
    if (!account) throw Error(std::string(rpc::kNotPermittedForSessionToken));
    return *account;
}

// Keeps a session from acting on members that run as another account. A request without an asking
// session is not restricted. Throws at the first member that differs, so callers run it before
// they change anything.
void TeamService::require_own_account(const wire::Team& team, const std::vector<Uuid>& members,
                                      const std::optional<rpc::SessionScope>& asker) {
    if (!asker) return;
    // Resolved before the loop, so an asker without a local session is refused even when the list
    // of members is empty, as for an update that changes just the name.
    const RunAs mine = asker_account(*asker);
    for (const auto& m : members) {
        // A nil id stands for a leader that a headless team does not have, and the asker trivially
        // shares its own account.
        if (m.is_nil() || m == asker->session_id) continue;
        if (!same_account(member_account(team, m).user, mine.user))
            throw Error(std::string(rpc::kNotPermittedForSessionToken) + ": team member " + m.to_string() +
                        " runs as another account");
    }
}

// The database goes first: if it throws, the accounts in memory stay as they were and the caller
// sees the failure. Without a database the accounts are kept in memory alone.
void TeamService::store_team(const wire::Team& team, const std::vector<StoredTeamAccount>& accounts) {
    if (state_.database) db_save_team(*state_.database, team, accounts);
    for (const auto& kept : accounts) accounts_.put(kept.team_id, kept.id, RunAs{kept.run_as_user});
}

// The forgiving form of store_team, for copies that the table already holds: a failure to store
// them is logged and the change stands. Use store_team where a refusal must reach the client.
void TeamService::persist_team(const wire::Team& team) {
    try {
        store_team(team);
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to persist team to database",
                  {{"team_id", team.id.to_string()}, {"error", e.what()}});
    }
}

// Marks the team as being published for the lifetime of this object. Because the mark is tied to
// scope, it also goes away when publish leaves by an exception, such as a refused store.
TeamService::Publishing::Publishing(TeamService& service, const Uuid& id) : service_(service), id_(id) {
    std::lock_guard lock(service_.publishing_mutex_);
    service_.publishing_.insert(id_);
}

TeamService::Publishing::~Publishing() {
    std::lock_guard lock(service_.publishing_mutex_);
    // Erases through the iterator, so that one guard takes out one entry and not whatever else is
    // filed under the same id.
    if (auto it = service_.publishing_.find(id_); it != service_.publishing_.end()) service_.publishing_.erase(it);
}

// True from the moment publish starts storing a team until it returns, which includes the gossip
// at its end.
bool TeamService::publishing(const Uuid& id) {
    std::lock_guard lock(publishing_mutex_);
    return publishing_.contains(id);
}

// Callers hold the team's lock, so two changes to one team do not interleave across the
// suspensions below. An exception from the store reaches the caller with nothing listed or
// replicated yet; a failure to replicate is logged, and the change then stands on this node.
asio::awaitable<void> TeamService::publish(wire::Team team, std::vector<StoredTeamAccount> accounts) {
    if (table_.removed(team.id)) co_return;  // removed meanwhile: it stays removed
    // A snapshot merged between the store and the state's taking of the change lacks the team,
    // and would take the new row for stale: removed here (for good, by a tombstone) while every
    // peer keeps the copy the state gossips next.
    const Publishing under_way(*this, team.id);
    // Stored before anything else hears of it: a change the database refuses is answered as the
    // failure it is, and neither this node's clients, its peers nor its restart ever see it.
    store_team(team, accounts);
    // The table turns away a team that was removed after the check at the top; such a change is
    // neither replicated nor gossiped.
    if (!table_.put(team)) co_return;
    co_await hold_for_test(test_hooks::team_stored_waits_for_file());
    // Starts out equal to what was just stored. It differs later only if the state stamped the
    // change anew, and that difference is what triggers the second write below.
    wire::Team kept = team;
    std::optional<wire::StateMutation> applied;
    try {
        wire::StateMutation change(wire::state_mutation::TeamUpserted{team});
        applied = co_await state_.cluster->apply_local_mutation(std::move(change));
        // The state stamps a change just after the copy it replaces when this node's clock is
        // behind that copy's; what is listed and stored here (and so the time a later removal's
        // mark is saved with) is that stamp, as every other node holds it.
        if (state_.cluster->keeps_replicated_state())
            if (auto stamped = replicated_team(*state_.cluster, team.id); stamped && table_.put(*stamped))
                kept = std::move(*stamped);
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to replicate team change",
                  {{"team_id", team.id.to_string()}, {"error", e.what()}});
    }
    // The stamped copy too, before any peer hears of it: a crash in between would leave peers
    // with a change this node's restart had lost, and its snapshot would never bring it back.
    if (!same_team(kept, team)) persist_team(kept);
    // Still empty if applying the change threw, in which case there is nothing to tell the peers.
    if (applied) co_await state_.cluster->gossip_mutation(std::move(*applied));
}

// An absent instruction is passed on as absent, which clears the one held for the team. Run after
// the team has been taken, so that a refused change does not reach the sessions.
void TeamService::sync_instructions(const wire::Team& team) {
    if (!state_.session_settings) return;
    state_.session_settings->set_team_instructions(team.id, team.leader_instructions, team.worker_instructions);
}

// Loads in an order that later steps rely on: removal marks, accounts, home nodes, then teams. A
// failure part way is logged and ends the loading, leaving in place what was loaded before it.
void TeamService::restore() {
    if (!state_.database) return;
    std::size_t restored = 0;
    try {
        ensure_team_tables(*state_.database);
        // The marks come before the teams because the table refuses a team marked as removed;
        // loaded afterwards, they could not keep out a leftover row.
        for (const auto& id : db_load_removed_teams(*state_.database)) table_.mark_removed(id);
        // Needed before the teams: team_account below would otherwise find nothing recorded, work
        // out an account from today's settings and store it over the kept one.
        for (auto& kept : db_load_team_accounts(*state_.database))
            accounts_.put(kept.team_id, kept.id, RunAs{kept.run_as_user});
        for (const auto& [team, node] : db_load_team_nodes(*state_.database)) homes_.put(team, node);
        for (auto& team : db_load_teams(*state_.database)) {
            sync_instructions(team);
            (void)team_account(team);  // a team stored before teams kept theirs keeps the one it has now
            // Moves the team away, so the two uses of it above have to come first. A team refused
            // by its removal mark is not counted.
            if (table_.put(std::move(team))) ++restored;
        }
    } catch (const std::exception& e) {
        log::warn(log_target::daemon, "failed to load teams from database", {{"error", e.what()}});
    }
    if (restored) log::info(log_target::daemon, "restored teams from database", {{"count", restored}});
}

// Returns true when the table took a new copy, which tells apply_replicated to announce it. Where
// this node keeps replicated state, the argument serves for its id and the content is read from
// that state.
bool TeamService::take_replicated(const wire::Team& team) {
    // The replicated state decides, read and taken in one step: a copy overtaken on its way here
    // (a snapshot's, taken after a newer change was) would otherwise stand over the newer one.
    std::lock_guard lock(settle_mutex_);
    std::optional<wire::Team> current = team;
    if (state_.cluster && state_.cluster->keeps_replicated_state()) current = replicated_team(*state_.cluster, team.id);
    // The state no longer has the team, so the copy that arrived is out of date and is dropped.
    if (!current) return false;
    // A copy from a peer that predates the team's node keeps the one known here.
    if (!current->node_id) current->node_id = homes_.find(current->id);
    // Remembered apart from the team as well, so that a later copy lacking the node can be
    // completed from here.
    if (current->node_id) homes_.put(current->id, *current->node_id);
    // A copy equal to the listed one is not news: stopping here spares a database write and an
    // event. The node is filled in before this comparison, since a copy lacking just that would
    // otherwise look changed.
    if (auto held = table_.get(team.id); held && same_team(*held, *current)) return false;
    // An older copy of a removed team does not come back.
    if (!table_.put(*current)) return false;
    // Reached just for a copy that the table accepted, so a stale copy of a removed team cannot
    // bring back its instructions or its row.
    sync_instructions(*current);
    persist_team(*current);
    return true;
}

// Lists which of the marked teams are still in the table; the times in `marks` are not looked at.
// Takes the lock that take_replicated holds, so it does not look while a replicated copy is half
// way in.
std::vector<Uuid> TeamService::held_among(const std::map<Uuid, SystemTime>& marks) {
    std::vector<Uuid> held;
    std::lock_guard lock(settle_mutex_);
    for (const auto& t : table_.all())
        if (marks.contains(t.id)) held.push_back(t.id);
    return held;
}

// Takes in a change that came by replication, either an upsert or a removal; if both are given,
// the upsert is handled and the removal ignored. Nothing is gossiped from here.
void TeamService::apply_replicated(const wire::Team* upserted, const std::optional<Uuid>& removed) {
    if (upserted) {
        if (!take_replicated(*upserted)) return;
        // Read back from the table, since take_replicated may have taken a newer copy from the
        // state than the one passed in. The team may also be gone again by now, and then no upsert
        // is announced.
        auto now = table_.get(upserted->id);
        if (!now) return;
        state_.channels->team_change_tx.send(
            TeamChange{TeamChange::Upserted{std::make_shared<const wire::Team>(std::move(*now))}});
    } else if (removed) {
        // Leaves the table before the database, so that a copy arriving in between is refused. If
        // the database fails, the removal still holds in memory and is still announced.
        table_.remove(*removed);
        accounts_.forget_team(*removed);
        homes_.forget(*removed);
        if (state_.database) {
            try {
                db_delete_team(*state_.database, *removed);
            } catch (const std::exception& e) {
                log::warn(log_target::teams, "failed to delete team from DB",
                          {{"team_id", removed->to_string()}, {"error", e.what()}});
            }
        }
        state_.channels->team_change_tx.send(TeamChange{TeamChange::Removed{*removed}});
    }
}

// Gives no value when the session cannot be found. Unlike session_account it does not ask whether
// the session is local.
std::optional<std::string> TeamService::session_working_dir(const Uuid& session_id) const {
    if (!state_.session_lookups) return std::nullopt;
    try {
        auto s = state_.session_lookups->get_session(session_id);
        if (!s) return std::nullopt;
        return s->view().info.working_dir;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --- creation ---

// The router sends a team meant for another node there; this node creates its own.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateTeam>> TeamService::create_team(cm::CreateTeam req) {
    co_return co_await create_team_locally(req);
}

// Settles the account, prepares the directory, starts the leader and only then publishes the team.
// A failure before the leader starts therefore leaves no session or team behind, and one while
// publishing has to stop the leader again.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateTeam>> TeamService::create_team_locally(
    cm::CreateTeam req) {
    wire::Team team;
    team.id = Uuid::new_v4();
    const SystemTime now = now_utc();
    team.name = req.name;
    team.status = wire::TeamStatus::Active;
    team.created_at = team.last_active = team.updated_at = now;
    team.project_id = req.project_id;
    team.leader_agent = req.agent.value_or(wire::TeamAgent(wire::TeamAgentKind::Claude));
    team.headless = req.headless;
    team.permission_mode = req.permission_mode.value_or(wire::PermissionMode::Bypass);
    if (state_.cluster) team.node_id = state_.cluster->own_node_id();
    // Stays empty for a headless team, and the reply then carries no leader session.
    std::optional<wire::SessionInfo> leader;
    // The team's members run as this account for as long as it lives.
    std::optional<std::string> user = member_run_as_user(req.project_id, default_session_user());
    if (!user) {
        // Nobody named: as project git chooses, the account whose repository it is, so that its
        // members' git and files are that account's.
        auto owner = [dir = req.working_dir] { return unnamed_team_account(dir); };
        user = co_await run_blocking(std::move(owner));
    }

    // Before its leader writes its files there: git status never shows them.
    auto exclude = [dir = req.working_dir, user] { exclude_team_files(dir, user); };
    co_await run_blocking(std::move(exclude));
    if (req.headless) {
        team.leader_session_id = Uuid::nil();
        // A headless team has no leader session to ask for its directory, so the directory is
        // recorded in the team; delete_team reads it to find the worktrees.
        team.root_dir = req.working_dir;
    } else {
        // Decides the form of the leader. With a flavor it gets permission and coordination
        // arguments and runs in Sdk mode; without one it gets neither and runs in Pty mode.
        const auto flavor = team_mcp_flavor(team.leader_agent);
        const AgentLaunch launch =
            resolve_agent_launch(state_.session_settings->agents(), team.leader_agent, flavor.has_value());
        std::vector<std::string> args = launch.args;
        if (flavor) {
            auto perm = sessions::permission_args(static_cast<sessions::PermissionMode>(team.permission_mode),
                                                  agent_program_name(team.leader_agent.kind()));
            args.insert(args.end(), perm.begin(), perm.end());
            auto probe = [f = *flavor] { return team_mcp_wiring(f); };
            try {
                auto wiring = co_await run_blocking(std::move(probe));
                args.insert(args.end(), wiring.begin(), wiring.end());
            } catch (const std::exception& e) {
                // Thrown before any session has been started, so there is no leader to stop.
                throw Error(std::string("team coordination is unavailable: ") + e.what() +
                            ". Wait for velkd to finish installing the matching velk CLI, then retry "
                            "creating the team.");
            }
        }
        // The request's own arguments go last, after those of the launch, the permission mode and
        // the wiring.
        if (req.arguments) args.insert(args.end(), req.arguments->begin(), req.arguments->end());
        // Checked ahead of the spawn, so that a missing account is reported as such and not as a
        // failed start.
        if (user && !platform::is_known_os_user(*user)) throw Error(run_as_user_missing_error("leader", *user));
        // Chosen here and not by the spawn, because the team context handed to the leader has to
        // name the leader's own id.
        const Uuid leader_id = Uuid::new_v4();
        sessions::TeamSessionContext ctx{team.name,
                                         agent_program_name(team.leader_agent.kind()),
                                         state_.agent_reach.daemon_endpoint,
                                         team.id,
                                         leader_id,
                                         sessions::TeamRole::leader};
        const auto provider = agent_provider(team.leader_agent.kind());
        sessions::SpawnRequest spawn;
        spawn.working_dir = req.working_dir;
        spawn.team = std::move(ctx);
        spawn.name = team.name + " (leader)";
        spawn.arguments = std::move(args);
        // Left unset when the resolved launch names no program.
        if (!launch.program.empty()) spawn.command = launch.program;
        spawn.run_as_user = user;
        spawn.session_id = leader_id;
        spawn.mode = flavor ? wire::SessionMode::Sdk : wire::SessionMode::Pty;
        spawn.provider = provider.value_or(wire::AgentProvider::Claude);
        try {
            leader = co_await state_.session_control->spawn_team_session(
                std::move(spawn), state_.agent_reach.auth_token, state_.agent_reach.tls_enabled);
        } catch (const std::exception& e) {
            throw Error(e.what());  // the whole chain of causes, as the client always read it
        }
        team.leader_session_id = leader->id;
    }
    // Carries the failure out of the handler below, since C++ does not allow co_await inside a
    // catch block and stopping the leader needs one. It also lets the team's lock go before that
    // stop.
    std::optional<std::string> refused;
    {
        auto team_lock = table_.lock_for(team.id);
        auto permit = co_await team_lock->acquire();
        // Stored in the same call as the team, filed under the team's id, so that a restart finds
        // the account chosen now. An empty user is recorded too, which keeps a later call from
        // working out another.
        const std::vector<StoredTeamAccount> accounts{StoredTeamAccount{team.id, team.id, user}};
        try {
            co_await publish(team, accounts);
        } catch (const std::exception& e) {
            refused = e.what();
        }
    }
    if (refused) {
        // What was not stored was not made: the leader started for it goes again.
        log::warn(log_target::teams, "create_team: failed to store the team",
                  {{"team_id", team.id.to_string()}, {"error", *refused}});
        if (leader) co_await stop_member(leader->id);
        throw Error(std::move(*refused));
    }
    wire::Answer<wire::ClientMessageKind::CreateTeam> out;
    out.send(sm::TeamCreated{team, leader});
    co_return out;
}

// Logs a failure instead of throwing, so that the caller can still answer with the error that made
// the stop necessary.
asio::awaitable<void> TeamService::stop_member(Uuid session_id) {
    try {
        co_await state_.session_control->kill(session_id);
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to stop a member of an unstored team change",
                  {{"session_id", session_id.to_string()}, {"error", e.what()}});
    }
}

// --- lookup, update, deletion ---

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetTeam>> TeamService::get_team(Uuid id) {
    auto team = table_.get(id);
    if (!team) throw Error(team_not_found(id));
    wire::Answer<wire::ClientMessageKind::GetTeam> out;
    out.send(sm::TeamList{{*team}});
    co_return out;
}

wire::Answer<wire::ClientMessageKind::ListTeams> TeamService::list_teams() {
    wire::Answer<wire::ClientMessageKind::ListTeams> out;
    out.send(sm::TeamList{table_.all()});
    return out;
}

// The lock spans reading, changing and publishing, so a concurrent update cannot be overwritten by
// one that started from an older copy. The edits are made on a copy: a refusal by the database
// leaves the listed team as it was.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateTeam>> TeamService::update_team(
    cm::UpdateTeam req, std::optional<rpc::SessionScope> asker) {
    auto team_lock = table_.lock_for(req.team_id);
    auto permit = co_await team_lock->acquire();
    auto team = table_.get(req.team_id);
    if (!team) throw Error(team_not_found(req.team_id));
    // Collects the members whose instructions this request would change. The name, the summary and
    // the permission mode add nobody to the list.
    std::vector<Uuid> instructed;
    if (req.leader_instructions) instructed.push_back(team->leader_session_id);
    if (req.worker_instructions)
        instructed.insert(instructed.end(), team->worker_session_ids.begin(), team->worker_session_ids.end());
    require_own_account(*team, instructed, asker);
    // Three cases: an absent value leaves the field alone, a blank one such as "  " clears it, and
    // anything else is stored as given, with its outer spaces.
    auto apply = [](std::optional<std::string>& field, const std::optional<std::string>& value) {
        if (!value) return;
        if (trim_text(*value).empty())
            field.reset();
        else
            field = *value;
    };
    // Unlike the fields below, a blank name is ignored, so a team cannot lose its name this way,
    // and the name is stored trimmed.
    if (req.name && !trim_text(*req.name).empty()) team->name = trim_text(*req.name);
    apply(team->leader_instructions, req.leader_instructions);
    apply(team->worker_instructions, req.worker_instructions);
    apply(team->final_result, req.summary);
    if (req.permission_mode) team->permission_mode = *req.permission_mode;
    team->updated_at = now_utc();
    co_await publish(*team);
    sync_instructions(*team);
    wire::Answer<wire::ClientMessageKind::UpdateTeam> out;
    out.send(sm::TeamUpdated{*team});
    co_return out;
}

// Removes the team from the table and the database before touching any session or worktree,
// because those steps cannot be undone. Once past the database, failures to stop a member or to
// replicate do not stop the deletion.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteTeam>> TeamService::delete_team(Uuid id) {
    auto team_lock = table_.lock_for(id);
    auto permit = co_await team_lock->acquire();
    auto team = table_.get(id);
    if (!team) throw Error(team_not_found(id));
    // Out of the table first, so that no copy a peer sends meanwhile is stored again, then off
    // the disk: a removal the database refuses leaves the team as it was, members and worktrees
    // included, and is answered as the failure it is.
    table_.remove(id);
    std::optional<std::string> refused;
    if (auto db = state_.database) {
        // Catches inside the blocking job and returns the message as a value; no value means that
        // the row is gone.
        auto erase = [db, id]() -> std::optional<std::string> {
            try {
                db_delete_team(*db, id);
                return std::nullopt;
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        };
        refused = co_await run_blocking(std::move(erase));
    }
    if (refused) {
        // The removal above marked the id, and put refuses marked ids, so the team has to come
        // back through reinstate.
        table_.reinstate(*team);
        log::warn(log_target::teams, "delete_team: failed to delete the team",
                  {{"team_id", id.to_string()}, {"error", *refused}});
        throw Error(std::move(*refused));
    }
    std::optional<std::string> root;
    auto& sessions = *state_.session_control;
    if (!team->headless && !team->leader_session_id.is_nil()) {
        // Asked before the kill, while the session can still tell its directory. If it cannot be
        // found, there is no root and the worktree step below is skipped.
        root = session_working_dir(team->leader_session_id);
        try {
            co_await sessions.kill(team->leader_session_id);
        } catch (const std::exception&) {
        }
    } else {
        root = team->root_dir;
    }
    // Each stop has its own handler, so one worker that has already ended or cannot be stopped
    // does not keep the others running.
    for (const auto& w : team->worker_session_ids) {
        try {
            co_await sessions.kill(w);
        } catch (const std::exception&) {
        }
    }
    if (root) {
        std::vector<std::pair<Uuid, std::optional<std::string>>> workers;
        // Resolved before forget_team below drops the recorded accounts: the sessions have just
        // been told to stop, so the recorded account may be the one source left. Each worktree is
        // then removed with its worker's account.
        for (const auto& w : team->worker_session_ids) workers.emplace_back(w, member_account(*team, w).user);
        auto remove = [dir = *root, workers = std::move(workers)] {
            for (const auto& [w, user] : workers) remove_worker_worktree(dir, w, user);
            return true;
        };
        co_await run_blocking(std::move(remove));
    }
    state_.session_settings->set_team_instructions(id, std::nullopt, std::nullopt);
    std::optional<wire::StateMutation> applied;
    try {
        wire::StateMutation change(wire::state_mutation::TeamRemoved{id});
        applied = co_await state_.cluster->apply_local_mutation(std::move(change));
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "failed to replicate team removal",
                  {{"team_id", id.to_string()}, {"error", e.what()}});
    }
    // Kept until here because the worktree step still needed the accounts.
    accounts_.forget_team(id);
    homes_.forget(id);
    if (applied) co_await state_.cluster->gossip_mutation(std::move(*applied));
    wire::Answer<wire::ClientMessageKind::DeleteTeam> out;
    out.send(sm::TeamDeleted{id});
    co_return out;
}

// --- leader refresh ---

std::string leader_refresh_prompt(const std::string& team_name, const std::optional<std::string>& carryover) {
    // A carryover that is missing or blank after trimming is replaced by a hint on where to
    // recover the state from, so the prompt does not end in an empty section.
    std::string notes = carryover ? std::string(trim_unicode_space(*carryover)) : std::string();
    if (notes.empty())
        notes = "(none - you left no notes, so recover state from team_status, the team instructions, and ./plan.md)";
    return "[Velk team \"" + team_name +
           "\" - context refresh]\n"
           "Your previous conversation was discarded to free context. The team, its workers, its branches, and its "
           "standing orders are unchanged - only your own history is gone. Call team_status to re-read the roster "
           "before acting. Carryover you wrote for yourself:\n" +
           notes;
}

// Checks the request now and schedules the reset for later, so the answer says that a refresh is
// planned, not that it has succeeded. Failures after this point show up in the log.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RefreshTeamLeader>> TeamService::refresh_team_leader(
    cm::RefreshTeamLeader req, std::optional<rpc::SessionScope> asker) {
    auto team = co_await known_team(req.team_id);
    if (!team) throw Error(team_not_found(req.team_id));
    if (team->headless || team->leader_session_id.is_nil())
        throw Error("this team has no Velk leader session to refresh");
    const Uuid leader = team->leader_session_id;
    require_own_account(*team, {leader}, asker);
    sessions::SessionPtr s;
    // Just confirms that the leader runs here before anything is scheduled; the task looks it up
    // again by id, as it may have ended by then. An exception counts as not running.
    try {
        s = state_.session_lookups->get_session(leader);
    } catch (const std::exception&) {
    }
    if (!s) throw Error("leader session " + leader.to_string() + " is not running on this node");
    const std::string prompt = leader_refresh_prompt(team->name, req.carryover);
    // Passed to the task as a parameter, like the leader's id and the prompt. Parameters are
    // copied into the coroutine's frame, while lambda captures would live in the closure object,
    // which is gone once this function returns and long before the timer fires.
    auto turns = state_.session_turns;
    // Dropped, like the rest of the table's waits, when the teams stop first.
    auto task = [](std::shared_ptr<sessions::SessionTurns> turns, Uuid leader,
                   std::string prompt) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        try {
            co_await turns->reset_agent_context(leader);
        } catch (const std::exception& e) {
            log::warn(log_target::teams, "leader context refresh failed",
                      {{"session_id", leader.to_string()}, {"error", e.what()}});
            // Without a reset the prompt must not go out, for it tells the leader that its earlier
            // conversation was discarded.
            co_return;
        }
        // Handled apart from the reset because the outcome is worse: the history is already gone
        // and the leader has not been told how to go on, hence an error and not a warning.
        try {
            co_await turns->send_input(leader, prompt, std::nullopt);
        } catch (const std::exception& e) {
            log::error(log_target::teams, "leader context was reset but the carryover prompt could not be delivered",
                       {{"session_id", leader.to_string()}, {"error", e.what()}});
        }
    };
    tasks_.spawn(state_.session_control->executor(), task(turns, leader, prompt));
    wire::Answer<wire::ClientMessageKind::RefreshTeamLeader> out;
    // The 5000 is the task's five-second timer in milliseconds; change both together.
    out.send(sm::TeamLeaderRefreshScheduled{req.team_id, leader, 5000});
    co_return out;
}

// --- announcements ---

void TeamService::announce(const rpc::Replies& replies, bool sessions) {
    // Sessions are announced in a full pass before the team event, so a subscriber can hear of a
    // new worker's session before the team that lists it. With `sessions` false just the team
    // event is sent.
    if (sessions) {
        for (const auto& r : replies) {
            // Set for replies that name a worker by id alone; replies that carry the session's
            // details are announced directly from those.
            std::optional<Uuid> lookup;
            if (const auto* c = r.get_if<sm::TeamCreated>()) {
                if (c->leader_session)
                    state_.session_channels->session_created_tx.send(
                        std::make_shared<const wire::SessionInfo>(*c->leader_session));
            } else if (const auto* w = r.get_if<sm::WorkerSpawned>()) {
                state_.session_channels->session_created_tx.send(
                    std::make_shared<const wire::SessionInfo>(w->worker_session));
            } else if (const auto* h = r.get_if<sm::HandoffResult>()) {
                lookup = h->worker_session_id;
            } else if (const auto* a = r.get_if<sm::WorkerAssigned>()) {
                lookup = a->worker_session_id;
            }
            if (!lookup) continue;
            try {
                // A failed lookup costs that one event; the remaining replies and the team event
                // below still go out.
                auto info = state_.session_lookups->get_session(*lookup)->shared_info();
                state_.session_channels->session_created_tx.send(std::move(info));
            } catch (const std::exception& e) {
                log::warn(log_target::teams, "assigned team worker was missing from the session manager",
                          {{"session_id", lookup->to_string()}, {"error", e.what()}});
            }
        }
    }
    // Sends at most one team event: the first reply that names a team ends the method. For a
    // WorkerSpawned followed by a TeamUpdated, the spawn leads to the event and the update is not
    // looked at.
    for (const auto& r : replies) {
        std::optional<Uuid> changed;
        if (const auto* c = r.get_if<sm::TeamCreated>())
            changed = c->team.id;
        else if (const auto* w = r.get_if<sm::WorkerSpawned>())
            changed = w->team.id;
        else if (const auto* u = r.get_if<sm::TeamUpdated>())
            changed = u->team.id;
        else if (const auto* d = r.get_if<sm::TeamDeleted>()) {
            // A deleted team is no longer in the table to be read back, so its event is built from
            // the id in the reply.
            state_.channels->team_change_tx.send(TeamChange{TeamChange::Removed{d->team_id}});
            return;
        } else if (const auto* x = r.get_if<sm::WorkerResultReceived>())
            changed = x->team_id;
        else if (const auto* h = r.get_if<sm::HandoffResult>())
            changed = h->team_id;
        else if (const auto* a = r.get_if<sm::WorkerAssigned>())
            changed = a->team_id;
        if (!changed) continue;
        // Read from the table and not from the reply, because publish may have listed a copy with
        // a newer stamp than the one that was answered.
        if (auto team = table_.get(*changed)) {
            state_.channels->team_change_tx.send(
                TeamChange{TeamChange::Upserted{std::make_shared<const wire::Team>(*team)}});
        } else {
            log::warn(log_target::teams, "successful team mutation response had no matching team in shared state",
                      {{"team_id", changed->to_string()}});
        }
        return;
    }
}

}  // namespace velk::teams
