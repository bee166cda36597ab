// Workers: their start, assignments and the queue, hand-offs, results and waiting for them.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/agents/models/model_catalog.hpp"
#include "daemon/agents/models/models_slot.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/permission_args.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/teams/team_service.hpp"
#include "daemon/teams/team_support.hpp"
#include "daemon/teams/team_wiring.hpp"
#include "daemon/teams/worker_checkout.hpp"
#include "platform/os_users.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::teams {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using namespace velk::awaitable_operators;

namespace {

wire::PermissionMode stricter(wire::PermissionMode a, wire::PermissionMode b) {
    return static_cast<int>(a) >= static_cast<int>(b) ? a : b;
}

}  // namespace

asio::awaitable<SpawnOutcome> TeamService::spawn_worker(WorkerSpawnRequest request) {
    auto team_lock = table_.lock_for(request.team_id);
    auto permit = co_await team_lock->acquire();
    co_return co_await spawn_worker_locked(std::move(request));
}

// What the steps of spawn_worker_locked share: the request, the team, and what each step settles.
struct NewWorker {
    WorkerSpawnRequest request;
    wire::Team team;
    wire::TeamAgent agent;
    wire::PermissionMode mode{};
    std::string program_name;
    std::optional<std::string> user;
    Uuid session_id;
    std::uint32_t index = 0;
    // Where the leader works: a checkout of the worker's own is made from there.
    std::string leader_dir;
    std::string working_dir;
    std::optional<std::string> branch;
};

namespace {

// A model named by the agent stands; otherwise the catalog's pick for the tier.
asio::awaitable<NewWorker> choose_worker_model(TeamNeeds state, NewWorker w) {
    if (!w.request.tier || agent_model(w.agent)) co_return w;
    auto catalog = state.models->get();
    if (!catalog) co_return w;
    auto pick = [catalog, program_name = w.program_name, tier = *w.request.tier] {
        return catalog->model_for_tier(program_name, tier);
    };
    if (auto model = co_await run_blocking(std::move(pick))) set_agent_model(w.agent, std::move(*model));
    co_return w;
}

// The agent's own arguments, then its permission mode's, the team's coordination wiring and the
// request's.
asio::awaitable<std::vector<std::string>> worker_arguments(NewWorker w, AgentLaunch launch, McpFlavor flavor) {
    std::vector<std::string> args = launch.args;
    auto perm = sessions::permission_args(static_cast<sessions::PermissionMode>(w.mode), w.program_name);
    args.insert(args.end(), perm.begin(), perm.end());
    auto probe = [flavor] { return team_mcp_wiring(flavor); };
    try {
        auto wiring = co_await run_blocking(std::move(probe));
        args.insert(args.end(), wiring.begin(), wiring.end());
    } catch (const std::exception& e) {
        throw Error(std::string("team coordination is unavailable: ") + e.what() +
                    ". Wait for velkd to finish installing the matching velk CLI, then retry creating the team.");
    }
    const auto& extra = w.request.arguments;
    if (extra) args.insert(args.end(), extra->begin(), extra->end());
    co_return args;
}

}  // namespace

asio::awaitable<NewWorker> TeamService::place_worker(NewWorker w) {
    const wire::Team& team = w.team;
    if (!team.headless && !team.leader_session_id.is_nil()) {
        w.leader_dir = session_working_dir(team.leader_session_id).value_or(w.request.working_dir);
    } else {
        w.leader_dir = team.root_dir.value_or(w.request.working_dir);
    }
    w.working_dir = w.request.working_dir;
    if (!w.request.with_checkout) co_return w;
    // The worker's own git makes its checkout, so that the checkout is the worker's.
    auto provision = [leader_dir = w.leader_dir, team_id = team.id, session_id = w.session_id, user = w.user] {
        return provision_worker_worktree(leader_dir, team_id, session_id, user);
    };
    try {
        WorkerCheckout checkout = co_await run_blocking(std::move(provision));
        w.working_dir = checkout.working_dir;
        w.branch = checkout.branch;
    } catch (const std::exception& e) {
        log::warn(log_target::teams, "worker worktree provisioning failed; falling back to leader cwd",
                  {{"team_id", team.id.to_string()}, {"worker_id", w.session_id.to_string()}, {"error", e.what()}});
        w.working_dir = w.leader_dir;
    }
    co_return w;
}

asio::awaitable<wire::SessionInfo> TeamService::start_worker_session(NewWorker w, AgentLaunch launch,
                                                                     std::vector<std::string> args) {
    const wire::Team& team = w.team;
    pty::EnvMap env;
    for (auto& [k, v] : worker_env_vars(team.id, w.index, w.branch)) env[k] = v;
    sessions::SpawnRequest spawn;
    spawn.extra_env = std::move(env);
    spawn.working_dir = w.working_dir;
    spawn.team = sessions::TeamSessionContext{team.name, w.program_name,         w.request.context.daemon_address,
                                              team.id,   team.leader_session_id, sessions::TeamRole::worker};
    spawn.name = w.request.name.value_or(team.name + " worker " + std::to_string(w.index));
    spawn.arguments = std::move(args);
    if (!launch.program.empty()) spawn.command = launch.program;
    spawn.run_as_user = w.user;
    spawn.session_id = w.session_id;
    spawn.mode = wire::SessionMode::Sdk;
    spawn.provider = agent_provider(w.agent.kind()).value_or(wire::AgentProvider::Claude);
    std::exception_ptr refused;
    try {
        co_return co_await state_.session_control->spawn_team_session(std::move(spawn), w.request.context.token,
                                                                      w.request.context.tls);
    } catch (const sessions::ForeignWorkspace&) {
        refused = std::current_exception();
    } catch (const std::exception& e) {
        throw Error(e.what());  // the whole chain of causes, as the client always read it
    }
    // Root's agent was refused the checkout made for it: nothing of the worker stays.
    if (w.request.with_checkout && w.working_dir != w.leader_dir) {
        auto remove = [leader_dir = w.leader_dir, session_id = w.session_id, user = w.user] {
            remove_worker_worktree(leader_dir, session_id, user);
        };
        co_await run_blocking(std::move(remove));
    }
    std::rethrow_exception(refused);
}

asio::awaitable<NewWorker> TeamService::enlist_worker(NewWorker w) {
    wire::Team& team = w.team;
    const std::string key = w.session_id.to_string();
    team.worker_session_ids.push_back(w.session_id);
    team.worker_agents.insert_or_assign(key, w.agent);
    const auto& role = w.request.role;
    if (role && !trim_text(*role).empty()) team.worker_roles.insert_or_assign(key, trim_text(*role));
    const SystemTime now = now_utc();
    team.worker_meta.insert_or_assign(key,
                                      wire::WorkerMeta{w.request.name, w.branch, w.working_dir, now, w.index, w.mode});
    team.last_active = team.updated_at = now;
    team.status = wire::TeamStatus::Active;
    std::optional<std::string> refused;
    const std::vector<StoredTeamAccount> accounts{StoredTeamAccount{team.id, w.session_id, w.user}};
    try {
        co_await publish(team, accounts);
    } catch (const std::exception& e) {
        refused = e.what();
    }
    if (!refused) co_return w;
    // A worker the team does not list is none: its session and checkout go again.
    log::warn(log_target::teams, "failed to store the team of a new worker",
              {{"team_id", team.id.to_string()}, {"worker_id", key}, {"error", *refused}});
    co_await stop_member(w.session_id);
    if (w.branch) {
        auto remove = [leader_dir = w.leader_dir, session_id = w.session_id, user = w.user] {
            remove_worker_worktree(leader_dir, session_id, user);
        };
        co_await run_blocking(std::move(remove));
    }
    throw Error(std::move(*refused));
}

// A worker: its agent and arguments settled, its folder (a checkout of its own when asked for),
// its session started, and the team that lists it stored.
asio::awaitable<SpawnOutcome> TeamService::spawn_worker_locked(WorkerSpawnRequest request) {
    auto team = table_.get(request.team_id);
    if (!team) throw Error(team_not_found(request.team_id));
    if (active_worker_count(*team) >= kMaxActiveWorkers)
        throw Error("active worker cap of 5 reached for team " + request.team_id.to_string());
    NewWorker w;
    w.agent = request.agent.value_or(wire::TeamAgent(wire::TeamAgentKind::Claude));
    const auto flavor = team_mcp_flavor(w.agent);
    if (!flavor) throw Error(no_headless_backend_error("worker", w.agent.kind()));
    w.mode =
        request.permission_mode ? stricter(*request.permission_mode, team->permission_mode) : team->permission_mode;
    w.program_name = agent_program_name(w.agent.kind());
    w.request = std::move(request);
    w.team = std::move(*team);
    w = co_await choose_worker_model(state_, std::move(w));
    const AgentLaunch launch = resolve_agent_launch(state_.session_settings->agents(), w.agent, true);
    std::vector<std::string> args = co_await worker_arguments(w, launch, *flavor);
    w.user = (w.request.run_as ? *w.request.run_as : team_account(w.team)).user;
    if (w.user && !platform::is_known_os_user(*w.user)) throw Error(run_as_user_missing_error("worker", *w.user));

    w.session_id = Uuid::new_v4();
    w.index = next_worker_index(w.team, [this](const Uuid& id) { return member_program_runs(id); });
    w = co_await place_worker(std::move(w));
    wire::SessionInfo info = co_await start_worker_session(w, launch, std::move(args));
    note_started_here(w.session_id);
    w = co_await enlist_worker(std::move(w));
    SpawnOutcome out;
    out.team = w.team;
    out.worker_session = info;
    out.reply = sm::WorkerSpawned{w.team, info};
    co_return out;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SpawnWorker>> TeamService::spawn_worker_request(
    cm::SpawnWorker req, std::optional<rpc::SessionScope> asker) {
    WorkerSpawnRequest w{req.team_id, req.working_dir, req.arguments,       req.name,        req.agent,
                         req.role,    req.tier,        req.permission_mode, spawn_context(), false};
    if (asker) w.run_as = asker_account(*asker);
    auto outcome = co_await spawn_worker(std::move(w));
    co_return std::move(outcome.reply);
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Assign>> TeamService::assign(
    cm::Assign req, std::optional<rpc::SessionScope> asker) {
    std::optional<SpawnOutcome> spawned;
    wire::Answer<wire::ClientMessageKind::Assign> out;
    {
        auto team_lock = table_.lock_for(req.team_id);
        auto permit = co_await team_lock->acquire();
        auto team = table_.get(req.team_id);
        if (!team) throw Error(team_not_found(req.team_id));
        if (active_worker_count(*team) < kMaxActiveWorkers) {
            WorkerSpawnRequest w{req.team_id,     req.working_dir.value_or(""),
                                 std::nullopt,    req.worker_name,
                                 req.agent,       req.role,
                                 req.tier,        req.permission_mode,
                                 spawn_context(), true};
            if (asker) w.run_as = asker_account(*asker);
            spawned = co_await spawn_worker_locked(std::move(w));
        } else {
            if (asker && team->queued_assignments.size() >= kMaxQueuedForSessionToken)
                throw Error("team " + req.team_id.to_string() + " has " +
                            std::to_string(team->queued_assignments.size()) +
                            " queued assignments: a session token may queue at most " +
                            std::to_string(kMaxQueuedForSessionToken));
            wire::QueuedAssignment item{Uuid::new_v4(), req.prompt, req.worker_name,     req.role,
                                        req.agent,      req.tier,   req.permission_mode, now_utc()};
            // Started later, it runs as whoever queued it.
            std::vector<StoredTeamAccount> accounts;
            if (asker) accounts.push_back(StoredTeamAccount{team->id, item.id, asker_account(*asker).user});
            team->queued_assignments.push_back(item);
            team->last_active = team->updated_at = now_utc();
            co_await publish(*team, accounts);
            out.send(sm::WorkerAssigned{req.team_id, std::nullopt, true,
                                        static_cast<std::uint64_t>(team->queued_assignments.size()), item.id});
            out.send(sm::TeamUpdated{*team});
            co_return out;
        }
    }
    const Uuid worker = spawned->worker_session->id;
    const cm::RelayTeamMessage prompt{req.team_id, spawned->team->leader_session_id, worker, req.prompt};
    (void)co_await relay_team_message(prompt);
    out.send(sm::WorkerAssigned{req.team_id, worker, false, std::nullopt, std::nullopt});
    co_return out;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>> TeamService::start_queued_assignment(
    Uuid team_id) {
    wire::Answer<wire::ClientMessageKind::ReportWorkerResult> collected;
    for (;;) {
        std::optional<wire::QueuedAssignment> item;
        std::optional<SpawnOutcome> spawned;
        {
            auto team_lock = table_.lock_for(team_id);
            auto permit = co_await team_lock->acquire();
            auto team = table_.get(team_id);
            if (!team) co_return collected;
            if (!team->queued_assignments.empty() && active_worker_count(*team) < kMaxActiveWorkers) {
                item = team->queued_assignments.front();
                team->queued_assignments.erase(team->queued_assignments.begin());
            }
            team->last_active = team->updated_at = now_utc();
            std::optional<std::string> unstored;
            try {
                co_await publish(*team);
            } catch (const std::exception& e) {
                unstored = e.what();
            }
            if (unstored) {
                // The queue stays as stored; the report that freed the slot stands.
                collected.send(sm::Error{std::move(*unstored)});
                co_return collected;
            }
            if (!item) co_return collected;
            WorkerSpawnRequest w{team_id,    "",         std::nullopt,          item->name,      item->agent,
                                 item->role, item->tier, item->permission_mode, spawn_context(), true};
            w.run_as = accounts_.find(item->id);
            std::optional<std::string> refused;
            try {
                spawned = co_await spawn_worker_locked(std::move(w));
            } catch (const Error& e) {
                refused = e.message();
            }
            if (refused) {
                // The work is not lost: it goes back to the front of the queue. The report that
                // freed the slot stands; the refusal follows its replies.
                if (auto again = table_.get(team_id)) {
                    again->queued_assignments.insert(again->queued_assignments.begin(), *item);
                    again->updated_at = now_utc();
                    std::optional<std::string> unstored;
                    try {
                        co_await publish(*again);
                    } catch (const std::exception& e) {
                        unstored = e.what();
                    }
                    if (unstored)
                        log::warn(log_target::teams, "failed to store a queued assignment put back",
                                  {{"team_id", team_id.to_string()},
                                   {"assignment_id", item->id.to_string()},
                                   {"error", *unstored}});
                }
                collected.send(sm::Error{std::move(*refused)});
                co_return collected;
            }
        }
        collected.send(std::move(spawned->reply));
        const wire::Team& team = *spawned->team;
        const Uuid worker = spawned->worker_session->id;
        const cm::RelayTeamMessage prompt{team_id, team.leader_session_id, worker, item->prompt};
        (void)co_await relay_team_message(prompt);
        if (!team.headless && !team.leader_session_id.is_nil()) {
            const cm::RelayTeamMessage notice{
                team_id, worker, team.leader_session_id,
                "Started queued assignment " + item->id.to_string() + " as worker " + worker.to_string() + "."};
            (void)co_await relay_team_message(notice);
        }
    }
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Handoff>> TeamService::handoff(
    cm::Handoff req, std::optional<rpc::SessionScope> asker) {
    WorkerSpawnRequest w{req.team_id,     req.working_dir.value_or(""),
                         std::nullopt,    req.worker_name,
                         req.agent,       req.role,
                         req.tier,        req.permission_mode,
                         spawn_context(), true};
    if (asker) w.run_as = asker_account(*asker);
    auto spawned = co_await spawn_worker(std::move(w));
    wire::Answer<K::Handoff> out = std::move(spawned.reply);
    const Uuid worker = spawned.worker_session->id;
    auto ex = co_await asio::this_coro::executor;
    ResultWaiters::Registration wait(waiters_, ex, {worker});
    const cm::RelayTeamMessage prompt{req.team_id, spawned.team->leader_session_id, worker, req.prompt};
    auto relayed = co_await relay_team_message(prompt);
    for (const auto& r : relayed)
        if (const auto* refused = r.get_if<sm::Error>()) out.send(*refused);
    std::optional<WaitEvent> event;
    // A result that came in before the waiter was registered is not missed.
    if (auto now = table_.get(req.team_id))
        if (const auto* stored = now->worker_results.find(worker.to_string())) event = WaitEvent{worker, *stored};
    if (!event) {
        asio::steady_timer timer(ex, std::chrono::milliseconds(wait_limit_ms(req.timeout_ms)));
        auto got =
            co_await (wait.channel().async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 0) event = std::get<0>(std::move(got));
    }
    sm::HandoffResult result{req.team_id, worker, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    if (event && event->result) {
        result.success = event->result->success;
        result.result = event->result->result;
        result.reported_via = event->result->reported_via;
        result.completed = true;
    } else if (!event) {
        result.wait_id = worker;
    }
    out.send(std::move(result));
    co_return out;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>> TeamService::report_worker_result(
    cm::ReportWorkerResult req) {
    std::optional<bool> success = req.success;
    if (req.reported_via == wire::ReportedVia::StopHookFallback && success && *success) success.reset();
    wire::WorkerResult result{success, req.result, now_utc(), req.reported_via};
    auto stored = co_await store_worker_result(req.team_id, req.worker_session_id, std::move(result), false);
    if (!stored) throw Error(team_not_found(req.team_id));
    co_return std::move(*stored);
}

boost::asio::awaitable<std::optional<wire::Answer<wire::ClientMessageKind::ReportWorkerResult>>>
TeamService::store_worker_result(Uuid team_id, Uuid worker, wire::WorkerResult result, bool unless_reported) {
    auto team_lock = table_.lock_for(team_id);
    auto permit = co_await team_lock->acquire();
    auto team = table_.get(team_id);
    if (!team) co_return std::nullopt;
    const auto& ids = team->worker_session_ids;
    if (std::find(ids.begin(), ids.end(), worker) == ids.end())
        throw Error("session " + worker.to_string() + " is not a worker in team " + team_id.to_string());
    if (unless_reported && team->worker_results.find(worker.to_string())) co_return std::nullopt;
    team->worker_results.insert_or_assign(worker.to_string(), result);
    team->last_active = team->updated_at = now_utc();
    // Stored, then in the table before any waiter hears of it: a waiter that registers after the
    // delivery re-reads the table and finds the result there. Delivered first, a wait registering
    // in between on another thread missed both and waited out its time.
    store_team(*team);
    table_.put(*team);
    waiters_.deliver(worker, result);
    co_await publish(*team);
    wire::Answer<wire::ClientMessageKind::ReportWorkerResult> out;
    out.send(sm::WorkerResultReceived{team_id, worker, result.success, result.result, result.reported_via,
                                      static_cast<std::uint64_t>(team->worker_results.size()),
                                      static_cast<std::uint64_t>(team->worker_session_ids.size())});
    out.send(sm::TeamUpdated{*team});
    co_return out;
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TeamWait>> TeamService::team_wait(cm::TeamWait req) {
    auto team = table_.get(req.team_id);
    if (!team) throw Error(team_not_found(req.team_id));
    const std::vector<Uuid> ids = req.for_session_ids.value_or(team->worker_session_ids);
    auto ex = co_await asio::this_coro::executor;
    // Registered first, then the results re-read: a report in between is not missed.
    std::vector<Uuid> candidates;
    for (const auto& id : ids)
        if (!team->worker_results.find(id.to_string())) candidates.push_back(id);
    std::vector<Uuid> wait_set;
    if (req.wait_id && std::find(candidates.begin(), candidates.end(), *req.wait_id) != candidates.end())
        wait_set = {*req.wait_id};
    else
        wait_set = candidates;
    ResultWaiters::Registration registration(waiters_, ex, wait_set);
    team = table_.get(req.team_id);
    if (!team) throw Error(team_not_found(req.team_id));
    std::vector<Uuid> completed, pending;
    for (const auto& id : ids) (team->worker_results.find(id.to_string()) ? completed : pending).push_back(id);
    std::vector<Uuid> waiting;
    for (const auto& id : wait_set)
        if (std::find(pending.begin(), pending.end(), id) != pending.end()) waiting.push_back(id);
    wire::Answer<wire::ClientMessageKind::TeamWait> out;
    if (pending.empty() || waiting.empty()) {
        out.send(sm::TeamWaitResult{req.team_id, completed, pending, false, std::nullopt});
        co_return out;
    }
    asio::steady_timer timer(ex, std::chrono::milliseconds(wait_limit_ms(req.timeout_ms)));
    std::size_t left = waiting.size();
    std::vector<Uuid> done;
    bool timed_out = false;
    while (left > 0) {
        auto got = co_await (registration.channel().async_receive(asio::use_awaitable) ||
                             timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) {
            timed_out = true;
            break;
        }
        WaitEvent ev = std::get<0>(std::move(got));
        if (std::find(waiting.begin(), waiting.end(), ev.worker) == waiting.end()) continue;
        --left;
        if (ev.result) done.push_back(ev.worker);
    }
    if (timed_out) {
        waiters_.drop(pending);
        out.send(sm::TeamWaitResult{req.team_id, completed, pending, true, pending.front()});
        co_return out;
    }
    for (const auto& id : done) {
        completed.push_back(id);
        pending.erase(std::find(pending.begin(), pending.end(), id));
    }
    out.send(sm::TeamWaitResult{req.team_id, completed, pending, false, std::nullopt});
    co_return out;
}

}  // namespace velk::teams
