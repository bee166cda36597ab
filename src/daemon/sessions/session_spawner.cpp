// Creation of the sessions the daemon starts itself: resolution, launch, records, tasks.
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/pty/pty_launch.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/command_line.hpp"
#include "daemon/sessions/command_resolution.hpp"
#include "daemon/sessions/git_probe.hpp"
#include "daemon/sessions/launch_env.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_record.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/sessions/team_leader_replies.hpp"
#include "platform/account_rights.hpp"
#include "platform/runas_helper.hpp"
#include "platform/user_environment.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

const char* role_text(TeamRole role) { return role == TeamRole::leader ? "leader" : "worker"; }

std::string bootstrap_marker(const TeamSessionContext& team, const Uuid& session_id) {
    std::string out(kBootstrapPrefix);
    out += "{\"leader_session_id\":";
    wire::write(out, team.leader_session_id.to_string());
    out += ",\"role\":";
    wire::write(out, std::string(role_text(team.role)));
    out += ",\"session_id\":";
    wire::write(out, session_id.to_string());
    out += ",\"team_id\":";
    wire::write(out, team.team_id.to_string());
    out += ",\"team_name\":";
    wire::write(out, team.team_name);
    out += "}";
    return out;
}

std::string opencode_config_content(const std::string& cli_path) {
    std::string out = "{\"mcp\":{\"velk-team\":{\"command\":[";
    wire::write(out, cli_path);
    out += ",\"team\",\"mcp\"],\"enabled\":true,\"type\":\"local\"}}}";
    return out;
}

std::string mode_text(wire::SessionMode m) { return std::string(wire::wire_name(m)); }

// The new record and the resume id it starts with, stored on the blocking pool. The record's
// refusal is given back: a session that is not stored is not made (a restart could neither
// revive it nor tell the peers it is gone). The resume id's is logged.
std::optional<std::string> save_session_record(db::Database& db, const wire::SessionInfo& info,
                                               const std::string& extra_args,
                                               const std::optional<std::string>& resume_id) {
    try {
        db::db_save_session(db, to_session_row(info), extra_args);
    } catch (const std::exception& e) {
        log::warn(log_target::session, "failed to save session to db",
                  {{"session_id", info.id.to_string()}, {"error", e.what()}});
        return std::string(e.what());
    }
    if (!resume_id) return std::nullopt;
    try {
        db::db_update_session_resume_id(db, info.id, *resume_id);
    } catch (const std::exception& e) {
        log::warn(log_target::session, "failed to persist resume id",
                  {{"session_id", info.id.to_string()}, {"error", e.what()}});
    }
    return std::nullopt;
}

// A program started for a session whose record was refused: it ends, and is reaped.
void stop_unrecorded(pty::PtyHandle& handle) {
    pty::kill_pty_tree(handle);
    if (auto watch = handle.take_exit_watch())
        pty::start_pty_exit_watch(std::move(watch), [](std::optional<std::int32_t>) {});
}

}  // namespace

// What the steps of spawn_session share: the request, and what each step adds for the next.
struct NewSession {
    SpawnRequest req;
    std::string working_dir;
    Uuid id;
    SystemTime created;
    std::shared_ptr<SessionOutput> output = std::make_shared<SessionOutput>();
    std::shared_ptr<LineHistory> history = std::make_shared<LineHistory>();
    // A terminal's: its command as resolved, from these settings.
    SessionSettings::TerminalLaunch terminal;
    ResolvedCommand command;
    // Set where the request makes a team member: its variables, the request's own among them.
    std::optional<pty::EnvMap> team_env;
    rpc::SessionScope scope;
    TerminalSize size;
    std::vector<std::string> extra_args;
    std::string extra_args_text;
    // The agent a terminal's command signs in to, if any.
    std::optional<wire::AgentProvider> login_provider;
    // On a loop that runs one step at a time the capture and the watchers share one wake-up.
    std::shared_ptr<SharedWake> watch_wake;
    std::vector<SpawnWatchStart> watch_starts;
    std::optional<pty::PtyHandle> pty;
    pty::PtyExitWatch exit_watch;
    std::optional<std::string> project_root;
    // The record is in the database already.
    bool stored = false;
};

namespace {

wire::SessionInfo describe(const NewSession& s) {
    const SpawnRequest& req = s.req;
    wire::SessionInfo info;
    info.id = s.id;
    info.name = req.name;
    info.mode = req.mode;
    info.working_dir = s.working_dir;
    info.created_at = s.created;
    info.last_active = s.created;
    info.project_id = req.project_id;
    info.run_as_user = req.run_as_user;
    info.command = req.command;
    info.provider = req.provider;
    info.hidden = req.hidden;
    if (req.kind) info.kind = *req.kind;
    if (req.team) {
        info.team_id = req.team->team_id;
        info.is_team_leader = req.team->role == TeamRole::leader;
    }
    info.tags = req.tags;
    if (s.login_provider && std::find(info.tags.begin(), info.tags.end(), "agent-login") == info.tags.end())
        info.tags.insert(info.tags.begin(), "agent-login");
    if (req.mode == wire::SessionMode::Pty) {
        info.pty_cols = s.size.cols;
        info.pty_rows = s.size.rows;
    }
    return info;
}

}  // namespace

asio::awaitable<wire::SessionInfo> SessionSpawner::spawn_team_session(SpawnRequest request, std::string token,
                                                                      bool tls) {
    pty::EnvMap& env = request.extra_env ? *request.extra_env : request.extra_env.emplace();
    env["VELK_TOKEN"] = std::move(token);
    env["VELK_TLS"] = tls ? "true" : "false";
    if (request.provider == wire::AgentProvider::OpenCode) {
        env["OPENCODE_CONFIG_CONTENT"] = opencode_config_content(platform::find_cli_on_path());
    }
    co_return co_await spawn_session(std::move(request));
}

void SessionSpawner::confine_token(pty::EnvMap& env, const rpc::SessionScope& scope,
                                   const std::optional<std::string>& run_as_user) {
    if (!run_as_user || !platform::is_other_account(*run_as_user)) return;
    env.erase("PELORA_TOKEN");  // it would stand in for VELK_TOKEN
    auto own = scope;
    own.account = *run_as_user;
    env["VELK_TOKEN"] = tokens_.issue(own);
}

std::optional<pty::EnvMap> SessionSpawner::team_environment(const NewSession& s) {
    const SpawnRequest& req = s.req;
    if (!req.team) return std::nullopt;
    pty::EnvMap env;
    env["VELK_TEAM_ID"] = req.team->team_id.to_string();
    env["VELK_SESSION_ID"] = s.id.to_string();
    env["VELK_TEAM_ROLE"] = role_text(req.team->role);
    env["VELK_DAEMON_SOCKET"] = req.team->daemon_socket;
    if (req.extra_env) {
        for (const auto& [k, v] : *req.extra_env) env[k] = v;
    }
    if (options_.team_skill_writer) {
        try {
            // In the folder of a member run as another account, the files are that account's
            // to write: where its links lead, or a folder a leader named, may be root's.
            platform::with_rights_of(platform::account_to_act_as(req.run_as_user),
                                     [&] { options_.team_skill_writer(s.working_dir, *req.team, s.id, env); });
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to materialise team skill; continuing without it",
                      {{"session_id", s.id.to_string()},
                       {"team_id", req.team->team_id.to_string()},
                       {"working_dir", s.working_dir},
                       {"error", e.what()}});
        }
    }
    return env;
}

void SessionSpawner::prepare_watchers(NewSession& s) {
    const auto owner = table_.owner().lock();
    std::shared_ptr<const SessionLookups> lookups;
    std::shared_ptr<SessionRecordEdits> records;
    std::shared_ptr<const SessionSettings> settings;
    std::shared_ptr<SessionBroadcasts> news;
    if (owner) {
        lookups = {owner, &owner->lookups()};
        records = {owner, &owner->records()};
        settings = {owner, &owner->settings()};
        news = {owner, &owner->broadcasts()};
    }
    const auto executor = table_.watch_executor ? table_.watch_executor(s.id) : boost::asio::any_io_executor{};
    const SpawnWatch watch{lookups, records,       settings,         news,      executor,    s.id,
                           s.req,   s.working_dir, s.login_provider, *s.output, s.watch_wake};
    for (const auto& watcher : options_.spawn_watchers)
        if (auto start = watcher(watch)) s.watch_starts.push_back(std::move(start));
}

void SessionSpawner::resolve_terminal(NewSession& s) {
    s.terminal = settings_.terminal_launch();
    std::optional<std::string> command_text = s.req.command;
    if (!command_text) command_text = s.terminal.default_shell;
    s.command = resolve_pty_command(command_text, s.req.arguments, s.terminal.commands, s.terminal.claude_bin,
                                    s.terminal.arguments);
}

// A structured session's agent (or the OpenRouter model, whose tools run in its folder), a team
// member's, a terminal's whose program is an agent's, and a task's whose command line starts one
// are root's own agent where the daemon would run them with its own rights. A chat judges its
// agent's folder itself, before it reads the servers named there.
std::optional<AgentRefusal> SessionSpawner::roots_agent(const NewSession& s) const {
    const SpawnRequest& req = s.req;
    if (req.chat_id || req.mode == wire::SessionMode::Adopted || !acts_as_root(req.run_as_user)) return std::nullopt;
    auto words = [&req] {
        if (req.refusal) return *req.refusal;
        if (!req.team)
            return agent_refusal("the session's agent was not started", "the session",
                                 "its run_as_user, default_session_user, or the run-as user of its project");
        const bool leader = req.team->role == TeamRole::leader;
        return agent_refusal(leader ? "the team's leader was not started" : "the team's worker was not started",
                             "the team");
    };
    if (req.team || req.mode == wire::SessionMode::Sdk) return words();
    const auto agents = settings_.agents();
    const std::vector<std::string> agent_bins{agents.claude.bin, agents.codex.bin, agents.opencode.bin};
    std::string program = s.command.program;
    if (req.task_command_line) {
        const auto line = split_command_line(*req.task_command_line);
        program = line.empty() ? std::string() : line.front();
    }
    if (program.empty() || !is_agent_program(program, s.terminal.claude_bin, agent_bins)) return std::nullopt;
    return words();
}

asio::awaitable<void> SessionSpawner::judge_folder(std::shared_ptr<NewSession> s) {
    auto refusal = roots_agent(*s);
    if (!refusal) co_return;
    auto judge = [dir = s->working_dir, refusal = std::move(*refusal)] { refuse_others_workspace(dir, refusal); };
    co_await run_blocking(std::move(judge));
}

pty::PtySpawnRequest SessionSpawner::terminal_launch(NewSession& s, std::string& command_line) {
    const SpawnRequest& req = s.req;
    ResolvedCommand rc = s.command;
    pty::EnvMap base_env = std::move(s.terminal.base_env);
    s.login_provider = login_command_provider(rc.program, rc.args);
    prepare_watchers(s);
    std::optional<std::vector<std::string>> inherited;
    if (req.run_as_user) {
        auto wrapped = platform::runas_helper_path(*req.run_as_user, rc.program, rc.args, s.working_dir);
        rc.program = std::move(wrapped.program);
        rc.args = std::move(wrapped.args);
        inherited = std::move(wrapped.environment);
    }
    command_line = pty::full_command_text(rc.program, rc.args);
    pty::EnvMap env = build_launch_env(base_env, s.team_env ? &*s.team_env : nullptr,
                                       req.extra_env ? &*req.extra_env : nullptr, s.id.to_string());
    confine_token(env, s.scope, req.run_as_user);
    auto output = s.output;
    pty::PtySpawnRequest launch{rc.program,
                                rc.args,
                                s.working_dir,
                                std::move(env),
                                s.size.rows,
                                s.size.cols,
                                [output](std::string chunk) { output->publish(std::move(chunk)); },
                                [output](std::vector<std::string>& chunks) { output->publish_batch(chunks); },
                                std::move(inherited),
                                table_.watch_executor(s.id),
                                [output](std::size_t n, const std::function<void()>& wake, bool overdue) {
                                    return output->room_for(n, wake, overdue);
                                }};
    if (const auto account = platform::account_to_act_as(req.run_as_user))
        launch.terminal_user = platform::TerminalUser{account->uid, account->gid};
    return launch;
}

asio::awaitable<void> SessionSpawner::start_terminal(std::shared_ptr<NewSession> s, bool store_early) {
    std::string command_line;
    pty::PtySpawnRequest launch = terminal_launch(*s, command_line);
    std::exception_ptr failure;
    std::optional<std::string> refused;  // the record's
    try {
        // The project's root is looked up, and the record stored, while the program starts.
        asio::any_io_executor blocking = blocking_pool().get_executor();
        auto starting = pty::spawn_pty_within(blocking, std::move(launch), options_.spawn_timeout);
        auto probe = [working_dir = s->working_dir, db = store_early ? db_ : nullptr, info = describe(*s),
                      extra_args_text = s->extra_args_text, resume_id = s->req.resume_id] {
            std::pair<std::optional<std::string>, std::optional<std::string>> out;  // root, refusal
            out.first = git_toplevel(working_dir);
            if (db) {
                auto described = info;
                described.project_root = out.first;
                out.second = save_session_record(*db, described, extra_args_text, resume_id);
            }
            return out;
        };
        auto probing = run_blocking(std::move(probe));
        s->stored = store_early;
        // The record's job goes first: the program is cloned here while it runs.
        auto [probed, handle] = co_await (std::move(probing) && std::move(starting));
        s->pty.emplace(std::move(handle));
        s->project_root = std::move(probed.first);
        if (probed.second) s->stored = false;
        refused = std::move(probed.second);
    } catch (const Error& e) {
        failure = std::current_exception();
        if (e.message() != "PTY spawn timed out - system may be overloaded") {
            log::error(log_target::session, "failed to spawn PTY process",
                       {{"command", command_line},
                        {"working_dir", s->working_dir},
                        {"error", e.message()},
                        {"error_chain", std::string(e.what())}});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The record's job has run (both are awaited whatever fails): it goes after it.
        if (s->stored) co_await forget_record(s->id);
        std::rethrow_exception(failure);
    }
    if (refused) co_await refuse_unrecorded(s, std::move(*refused));
    s->output->publish_control(format_resize_marker(s->size.cols, s->size.rows));
    if (s->req.team) s->output->publish_control(bootstrap_marker(*s->req.team, s->id));
}

asio::awaitable<void> SessionSpawner::forget_record(Uuid id) {
    auto forget = [db = db_, id] {
        try {
            db::db_delete_session(*db, id);
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to delete session from db",
                      {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(forget));
}

asio::awaitable<void> SessionSpawner::refuse_unrecorded(std::shared_ptr<NewSession> s, std::string refusal) {
    if (s->pty) {
        auto stop = [&s] { stop_unrecorded(*s->pty); };
        co_await run_blocking(std::move(stop));
    }
    throw Error(std::move(refusal));
}

asio::awaitable<void> SessionSpawner::store_record(std::shared_ptr<NewSession> s, wire::SessionInfo info) {
    auto db = db_;
    if (!db || s->stored) co_return;
    auto save = [db, &info, &extra_args_text = s->extra_args_text, resume_id = s->req.resume_id] {
        return save_session_record(*db, info, extra_args_text, resume_id);
    };
    if (auto refused = co_await run_blocking(std::move(save))) co_await refuse_unrecorded(s, std::move(*refused));
}

SessionPtr SessionSpawner::make_session(NewSession& s, const wire::SessionInfo& info,
                                        BroadcastReceiver<OutputChunk> capture_rx,
                                        std::shared_ptr<OutputPacer::Reader> capture_pace) {
    const SpawnRequest& req = s.req;
    SessionState held;
    held.info = info;
    held.extra_args = s.extra_args;
    if (req.mode == wire::SessionMode::Sdk) held.sdk_command = req.command;
    SessionParts parts;
    parts.output = s.output;
    parts.resume_id = std::make_shared<ResumeIdCell>(req.resume_id);
    // Stored as the agent reports it, in order with the session's other writes: a session that
    // is still running when the daemon stops resumes its conversation when it is revived.
    parts.resume_id->on_change(
        [history = std::weak_ptr<LineHistory>(s.history), cell = std::weak_ptr<ResumeIdCell>(parts.resume_id)] {
            auto h = history.lock();
            auto c = cell.lock();
            if (!h || !c) return;
            if (auto store = h->store()) store->save_resume_id(std::move(c));
        });
    parts.line_history = s.history;
    if (s.team_env) {
        held.env = std::move(s.team_env);
    } else if (req.extra_env) {
        held.env = *req.extra_env;
    }
    held.chat_id = req.chat_id;
    held.cols = s.size.cols;
    held.rows = s.size.rows;
    held.startable = true;
    held.capture_task =
        table_.start_capture(s.id, s.history, std::move(capture_rx), std::move(capture_pace), s.watch_wake);
    parts.tasks = std::make_shared<TaskScope>(*table_.tasks);
    if (s.pty) {
        s.exit_watch = s.pty->take_exit_watch();
        held.pty.emplace(std::move(*s.pty));
    }
    if (req.mode == wire::SessionMode::Sdk && req.team && req.team->role == TeamRole::leader) {
        TeamLeaderReplies replies{s.id, req.team->team_id, table_.owner(), options_.team_message_writer,
                                  [weak = table_.owner(), find = table_.find, id = s.id](std::string line) {
                                      // The table is reached only while its owner stands.
                                      const auto self = weak.lock();
                                      const auto session = self ? find(id) : nullptr;
                                      if (session) session->output()->publish_control(std::move(line));
                                  }};
        parts.tasks->spawn(table_.watch_executor(s.id),
                           watch_team_leader_replies(std::move(replies), s.output->subscribe_watcher()));
    }
    parts.usage = new_session_usage();
    return std::make_shared<Session>(std::move(held), std::move(parts));
}

asio::awaitable<void> SessionSpawner::announce_session(std::shared_ptr<NewSession> s, SessionPtr session) {
    auto snapshot = session->snapshot();
    if (auto replaced = table_.insert(s->id, session)) {
        // A session created under an existing id takes over: the old one's process must not
        // run on without a session.
        auto stop = [replaced] {
            replaced->change([](SessionState& old) {
                stop_processes(old);
                if (old.capture_task) old.capture_task->abort();
            });
        };
        co_await run_blocking(std::move(stop));
    }
    table_.owned(s->id);
    log::info(log_target::session, "session created",
              {{"session_id", s->id.to_string()},
               {"dir", s->working_dir},
               {"name", s->req.name.value_or("")},
               {"mode", mode_text(s->req.mode)}});
    log::info(log_target::activity, "session started",
              {{"session_id", s->id.to_string()},
               {"name", s->req.name.value_or("")},
               {"mode", mode_text(s->req.mode)},
               {"dir", s->working_dir},
               {"client", s->req.client_name.value_or("")},
               {"connection_id", s->req.connection_id.value_or("")}});
    wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionCreated{std::move(snapshot)})};
    co_await table_.replicate(std::move(mutation));
    // The watchers change the record, so they start once the session is in the table and its
    // creation went out: a change replicated before it was overtaken by the creation's older
    // record. Their subscriptions were taken before the first chunk.
    for (auto& start : s->watch_starts) start(session);
    // The exit watch starts once the session is in the table and in the cluster's state: the end
    // of a program that exits at once would otherwise reach the event loop before its session and
    // be lost, or have its removal replicated before its creation, which would bring it back.
    if (s->exit_watch) table_.watch_exit(s->id, session, std::move(s->exit_watch));
}

// A new session: its program started (a terminal's) or its project looked up (an agent's), its
// record stored, the session put in the table and announced.
asio::awaitable<wire::SessionInfo> SessionSpawner::spawn_session(SpawnRequest req) {
    // Shared with the steps that make it up, each a coroutine of its own.
    auto s = std::make_shared<NewSession>();
    if (options_.viewer_slack) s->output = std::make_shared<SessionOutput>(options_.viewer_slack);
    s->working_dir = resolve_working_dir(req.working_dir, settings_.default_working_dir());
    require_path_without_nul(s->working_dir);
    s->req = std::move(req);
    s->id = s->req.session_id.value_or(Uuid::new_v4());
    s->created = now_utc();
    // Subscribed before anything can publish, so capture sees every chunk from number 1; the
    // reader waits for it rather than let it miss output.
    auto capture_rx = s->output->subscribe_lossless();
    // A flood in flight to the capture is bounded in bytes as for a live reader.
    auto capture_pace = s->output->pace_reader();
    if (s->req.mode == wire::SessionMode::Pty) resolve_terminal(*s);
    co_await judge_folder(s);
    s->team_env = team_environment(*s);
    s->scope = rpc::SessionScope{s->id, s->req.team ? std::optional<Uuid>(s->req.team->team_id) : std::nullopt,
                                 s->req.chat_id};
    s->size = launch_size(s->req.cols, s->req.rows);
    s->extra_args = s->req.arguments.value_or(std::vector<std::string>{});
    s->extra_args_text = encode_string_list(s->extra_args);
    // A new id's record is stored while its program starts, with the project's root looked up
    // first; it is taken away again if the program cannot start. An id that may name a running
    // session keeps its record until the new program runs.
    const bool store_early = !s->req.session_id && db_;
    // The output watchers subscribe before the program starts, so they see its first output.
    if (const auto loop = table_.watch_executor(s->id); awaitable_group::runs_in_order(loop))
        s->watch_wake = std::make_shared<SharedWake>(loop);
    if (s->req.mode == wire::SessionMode::Pty) {
        co_await start_terminal(s, store_early);
    } else {
        prepare_watchers(*s);
        auto probe = [working_dir = s->working_dir] { return git_toplevel(working_dir); };
        s->project_root = co_await run_blocking(std::move(probe));
    }

    wire::SessionInfo info = describe(*s);
    info.project_root = s->project_root;
    co_await store_record(s, info);
    auto session = make_session(*s, info, std::move(capture_rx), std::move(capture_pace));
    co_await announce_session(s, session);
    co_return info;
}

}  // namespace velk::sessions
