#pragma once
// What a session the daemon starts itself is made from, and the making: its folder judged where
// it would start root's own agent, its team variables (its skill files written), its output
// watchers subscribed before its program starts, its terminal started while the project's root is
// looked up and its record stored, the record refused or stored, the session made with its
// capture, then put in the table, announced and replicated, and only then its watchers and the
// watch of its program's end started. And the adoption of a process it did not start. What a
// spawn needs of the table it joins is asked through SessionSpawner::Table.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/shared_wake.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "util/awaitable.hpp"
#include "wire/state_mutation.hpp"
#include "wire/team.hpp"

namespace velk::db {
class Database;
}

namespace velk::pty {
struct PtySpawnRequest;
}

namespace velk::sessions {

struct NewSession;
class HistorySnapshots;

enum class TeamRole { leader, worker };

struct TeamSessionContext {
    std::string team_name;
    std::string provider_id;
    std::string daemon_socket;
    Uuid team_id;
    Uuid leader_session_id;
    TeamRole role = TeamRole::worker;
};

// Everything a session the daemon starts itself is created from.
struct SpawnRequest {
    std::optional<pty::EnvMap> extra_env;
    std::string working_dir;
    // None: the session has no name (an empty one is a name).
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::string> command;
    std::optional<std::string> run_as_user;
    std::optional<std::string> resume_id;
    std::optional<TeamSessionContext> team;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    bool hidden = false;
    // The session's first tags, part of its record from the start; "dev-server" among them
    // has its output watched for a development server's address.
    std::vector<std::string> tags;
    std::optional<Uuid> project_id;
    std::optional<Uuid> session_id;
    // The chat whose agent the session runs.
    std::optional<Uuid> chat_id;
    wire::SessionMode mode = wire::SessionMode::Pty;
    wire::AgentProvider provider = wire::AgentProvider::Claude;
    // What the terminal runs, when the caller knows better than the default (a shell, ssh): part
    // of the record every node and the database get from the start.
    std::optional<wire::TerminalKind> kind;
    // The client that asked for it, as the log names it: its name and its connection.
    std::optional<std::string> client_name;
    std::optional<std::string> connection_id;
    // A task's run: the command line its shell runs. Whether the run starts an agent, and so
    // may not start as root in a folder another account could change, is told by the program
    // that line starts, as a terminal's own program tells it.
    std::optional<std::string> task_command_line;
    // How the refusal of root's agent in such a folder is worded, where the caller's words fit
    // better than a session's or a team member's (a task's, a node command's).
    std::optional<AgentRefusal> refusal;
};

class SessionManager;
class SessionLookups;
class SessionRecordEdits;
struct SessionBroadcasts;

// What a watcher of a new session's output learns of it, before the session's program starts.
struct SpawnWatch {
    // The parts of the table a watcher changes the session through, and where its watchers run.
    std::weak_ptr<const SessionLookups> lookups;
    std::weak_ptr<SessionRecordEdits> records;
    // The table's settings (what marks an agent at work), and the news its clients are sent.
    std::weak_ptr<const SessionSettings> settings;
    std::weak_ptr<SessionBroadcasts> news;
    boost::asio::any_io_executor executor;
    Uuid session_id;
    const SpawnRequest& request;
    const std::string& working_dir;
    // The agent a terminal session's command signs in to ("claude auth login" ...), if any.
    std::optional<wire::AgentProvider> login_provider;
    SessionOutput& output;
    // The wake-up the capture shares with the watchers on the session's loop, when that runs one
    // step at a time; none: each makes its own.
    std::shared_ptr<SharedWake> wake = nullptr;
};
// Subscribes to the new session's output (so it sees the first chunk) and yields what starts the
// watch once the session is in the table, or nothing when the session is none of its business.
using SpawnWatchStart = std::function<void(const std::shared_ptr<Session>& session)>;
using SpawnWatcher = std::function<SpawnWatchStart(const SpawnWatch& watch)>;

// Timings and seams; tests shorten the timings and move the clock.
struct SessionManagerOptions {
    std::function<SteadyTime()> clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::duration exit_grace = std::chrono::seconds(30);
    std::chrono::steady_clock::duration capture_tick = std::chrono::seconds(50);
    std::chrono::steady_clock::duration spawn_timeout = std::chrono::seconds(60);
    // Where a session's output watchers run, by session; none installed: on the manager's executor.
    std::function<boost::asio::any_io_executor(const Uuid& session_id)> watch_executor;
    // The watchers of every new session's output, in order (the agents' sign-in and development
    // server watches, the agent-idle monitor); none installed: no output is watched.
    std::vector<SpawnWatcher> spawn_watchers;
    // What starts each provider's agent backend (the agent programs' for claude, codex and
    // open_code, the OpenRouter backend's); a provider without one takes no turns here.
    BackendStarters backend_starters;
    // Writes a team member's skill files; none installed: no files are written.
    std::function<void(const std::string& working_dir, const TeamSessionContext&, const Uuid& session_id,
                       const pty::EnvMap& team_env)>
        team_skill_writer;
    // Stores a team leader's answer in the team message history; none installed: answers are
    // only shown in the leader's output.
    std::function<void(const Uuid& team_id, const wire::TeamChatMessage& message)> team_message_writer;
    // Puts a team member's role block before a turn (leader?, the role's instructions); none
    // installed: team turns go unchanged.
    std::function<std::string(std::string text, bool is_leader, const std::optional<std::string>& instructions)>
        team_turn_preamble;
    // Where every session's viewers take their slack from; none: a budget of the process's own.
    std::shared_ptr<MemoryBudget> viewer_slack;
    // The rendered histories paging reads; none: the manager makes its own.
    std::shared_ptr<HistorySnapshots> snapshots;
};

class SessionSpawner {
public:
    // What a spawn asks of the table the new session joins, which outlives the spawn.
    struct Table {
        // The manager the session's watchers and a team leader's replies are told of.
        std::function<std::weak_ptr<SessionManager>()> owner;
        // Where the watchers of one session's output run.
        std::function<boost::asio::any_io_executor(const Uuid& id)> watch_executor;
        // Starts the capture of a new session's output into its history.
        std::function<std::shared_ptr<CaptureTask>(
            const Uuid& id, std::shared_ptr<LineHistory> history, BroadcastReceiver<OutputChunk> receiver,
            std::shared_ptr<OutputPacer::Reader> pace, std::shared_ptr<SharedWake> wake)>
            start_capture;
        // The scope a new session's own tasks belong to.
        TaskScope* tasks = nullptr;
        // Puts the session in the table; the one it replaced under the same id, if any.
        std::function<SessionPtr(const Uuid& id, SessionPtr session)> insert;
        std::function<SessionPtr(const Uuid& id)> find;
        // The session is one this node runs for the cluster.
        std::function<void(const Uuid& id)> owned;
        std::function<boost::asio::awaitable<void>(wire::StateMutation mutation)> replicate;
        // Starts the watch of the program's end, whose news the table takes as `session`'s.
        std::function<void(const Uuid& id, const SessionPtr& session, pty::PtyExitWatch watch)> watch_exit;
    };

    SessionSpawner(SessionSettings& settings, const SessionManagerOptions& options, std::shared_ptr<db::Database> db,
                   rpc::SessionTokens& tokens, Table table)
        : settings_(settings), options_(options), db_(std::move(db)), tokens_(tokens), table_(std::move(table)) {}
    SessionSpawner(const SessionSpawner&) = delete;
    SessionSpawner& operator=(const SessionSpawner&) = delete;

    // A new session: its program started (a terminal's) or its project looked up (an agent's),
    // its record stored, the session put in the table and announced. A record the database
    // refuses is thrown as its refusal, its program stopped; a program that cannot start takes
    // its stored record away again. Either way nothing joins the table.
    boost::asio::awaitable<wire::SessionInfo> spawn_session(SpawnRequest request);
    // A session whose program reaches back to this daemon (a team's members): `token` and `tls`
    // say how, in its variables.
    boost::asio::awaitable<wire::SessionInfo> spawn_team_session(SpawnRequest request, std::string token, bool tls);
    // Every launch of a session's program passes its variables through here. A session run as
    // another account can read them: in place of the daemon's token it gets one that does only
    // what its tools need (its session, its team, its chat).
    void confine_token(pty::EnvMap& env, const rpc::SessionScope& scope, const std::optional<std::string>& run_as_user);
    // A running process the daemon did not start, as a session of mode `adopted`: put in the
    // table, owned and announced, never stored. Throws the client's message.
    boost::asio::awaitable<wire::SessionInfo> adopt_process(std::uint32_t pid, std::optional<std::string> name,
                                                            std::optional<std::string> working_dir);

private:
    // The steps of spawn_session: a terminal's command resolved; the folder judged, before
    // anything is written there, where the session starts root's own agent (refused in words of
    // the launch's kind); a team member's variables (its skill files written); the output
    // watchers subscribed; a terminal's launch made (its command line given back for the log);
    // the terminal started while the project's root is looked up and, with `store_early`, the
    // record stored; a stored record taken back; a refused record's program stopped, and the
    // refusal thrown; the record stored unless it is; the session made, its capture started; the
    // session put in the table and announced, its watchers started.
    std::optional<pty::EnvMap> team_environment(const NewSession& s);
    void prepare_watchers(NewSession& s);
    void resolve_terminal(NewSession& s);
    std::optional<AgentRefusal> roots_agent(const NewSession& s) const;
    boost::asio::awaitable<void> judge_folder(std::shared_ptr<NewSession> s);
    pty::PtySpawnRequest terminal_launch(NewSession& s, std::string& command_line);
    boost::asio::awaitable<void> start_terminal(std::shared_ptr<NewSession> s, bool store_early);
    boost::asio::awaitable<void> forget_record(Uuid id);
    boost::asio::awaitable<void> refuse_unrecorded(std::shared_ptr<NewSession> s, std::string refusal);
    boost::asio::awaitable<void> store_record(std::shared_ptr<NewSession> s, wire::SessionInfo info);
    SessionPtr make_session(NewSession& s, const wire::SessionInfo& info, BroadcastReceiver<OutputChunk> capture_rx,
                            std::shared_ptr<OutputPacer::Reader> capture_pace);
    boost::asio::awaitable<void> announce_session(std::shared_ptr<NewSession> s, SessionPtr session);

    SessionSettings& settings_;
    const SessionManagerOptions& options_;
    std::shared_ptr<db::Database> db_;
    rpc::SessionTokens& tokens_;
    Table table_;
};

// Ends the processes of a session that left the table (or was replaced in it); blocks.
void stop_processes(SessionState& session);

}  // namespace velk::sessions
