#pragma once
// The live sessions of this node: one table by id, their creation, output, ownership, kill,
// tags, claims, reaping and adoption, and the channels on which their events travel.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/shared_wake.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/session_tokens.hpp"
#include "daemon/sessions/replication.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_attachments.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_mirrors.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_table.hpp"
#include "util/error.hpp"
#include "wire/state_mutation.hpp"

namespace velk::db {
class Database;
}

namespace velk::pty {
struct PtySpawnRequest;
}

namespace velk::sessions {

struct BackendLaunch;
class CompletionSlot;
struct NewSession;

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
};

class SessionManager;

// What a watcher of a new session's output learns of it, before the session's program starts.
struct SpawnWatch {
    std::weak_ptr<SessionManager> manager;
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
};

// The settings of SessionManager::new, from the configuration and the session environment.
SessionManagerSettings session_manager_settings(const DaemonConfig& config, std::shared_ptr<db::Database> db,
                                                pty::EnvMap base_session_env);

// The node a session's record names on a cluster member: the owner the replicated state gives,
// else the node the record names, else this node for a session of its own. None when no node is
// known to run it: the record is then not told, as naming this node would send a client's
// requests for the session here.
inline std::optional<Uuid> node_to_name(const std::optional<Uuid>& owner, const std::optional<Uuid>& recorded, bool own,
                                        const Uuid& self) {
    if (owner) return owner;
    if (recorded) return recorded;
    return own ? std::optional(self) : std::nullopt;
}

class SessionManager : public std::enable_shared_from_this<SessionManager> {
public:
    // Starts the event loop and the removal task on `executor`.
    static std::shared_ptr<SessionManager> create(boost::asio::any_io_executor executor,
                                                  SessionManagerSettings settings, SessionManagerOptions options = {});
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // --- creation ---
    boost::asio::awaitable<wire::SessionInfo> spawn_session(SpawnRequest request);
    // A session whose program reaches back to this daemon (a team's members): `token` and `tls`
    // say how, in its variables.
    boost::asio::awaitable<wire::SessionInfo> spawn_team_session(SpawnRequest request, std::string token, bool tls);
    // Adopts a running process as a session of mode `adopted`. Throws the client's message.
    boost::asio::awaitable<wire::SessionInfo> adopt_process(std::uint32_t pid, std::optional<std::string> name,
                                                            std::optional<std::string> working_dir);

    // --- lookups ---
    const SessionLookups& lookups() const { return lookups_; }

    // --- output ---
    // Who follows the sessions this node runs; it lives as long as the manager.
    std::shared_ptr<SessionAttachments> attachments() { return {shared_from_this(), &attachments_}; }
    BroadcastReceiver<OutputChunk> subscribe_output(const Uuid& id);

    // --- changes ---
    // One change of the record a client or another node sees. `edit` changes the session under
    // its lock and says whether it changed anything; a change is then stored by `persist` (on the
    // blocking pool; a failure is logged as `persist_failure`), announced to this node's clients
    // (as the record, as its claim, or not at all), and replicated. With `undo`, a change the
    // database refuses is taken back (given the record before and after the edit, under the
    // session's lock: it restores what the edit changed and nothing changed since) and thrown as
    // "<persist_failure>: <cause>", told to nobody.
    enum class Announce { record, claim, none };
    struct RecordChange {
        std::function<bool(SessionState&)> edit;
        std::function<void(db::Database&, const wire::SessionInfo&)> persist;
        std::string_view persist_failure;
        Announce announce = Announce::record;
        std::function<void(SessionState&, const wire::SessionInfo& before, const wire::SessionInfo& edited)> undo;
    };
    // Returns the record as changed, or nullopt when nothing changed; throws SessionNotFound for
    // an unknown id.
    boost::asio::awaitable<std::optional<wire::SessionInfo>> change_record(Uuid id, RecordChange change);
    boost::asio::awaitable<void> kill(Uuid id);
    boost::asio::awaitable<wire::SessionInfo> set_tags(Uuid id, std::vector<std::string> tags);
    boost::asio::awaitable<std::vector<Uuid>> release_connection_claims(std::string connection_id);
    // Raw keystrokes for a pty session; throws the client's message.
    boost::asio::awaitable<void> send_pty_input(Uuid id, std::string bytes, std::string connection_id);
    // The same at once, on the caller's thread, for a terminal that runs here and that
    // `connection_id` may write to, unless `held_back` says no for the session's project: true
    // once written. False leaves `bytes` as they were, for send_pty_input to serve or refuse.
    // Throws when the terminal's writer is gone.
    bool write_pty_input_now(const Uuid& id, std::string& bytes, const std::string& connection_id,
                             const std::function<bool(const Uuid& project_id)>& held_back);
    boost::asio::awaitable<bool> is_owned_by_this_node(Uuid id) const;
    // One user turn for a structured session: starts its agent backend when none runs, and a
    // new one when the current one has ended or refuses the turn. Throws the client's message.
    boost::asio::awaitable<void> send_input(Uuid id, std::string text, std::optional<std::string> connection_id);
    // Makes an sdk session forget its agent's conversation; its next turn starts afresh.
    boost::asio::awaitable<void> reset_agent_context(Uuid id);

    // --- ownership and replication ---
    void mark_live_owned(const Uuid& id);
    void unmark_live_owned(const Uuid& id);
    // The cluster link, the sessions run here for the cluster, and their generations.
    SessionOwnership& ownership() { return ownership_; }
    const SessionOwnership& ownership() const { return ownership_; }
    boost::asio::awaitable<void> replicate_session_info(wire::StateMutation mutation);

    // --- copies of other nodes' sessions ---
    SessionMirrors& mirrors() { return mirrors_; }

    // --- reaper ---
    // One pass: removes sessions whose process ended at least the exit grace ago, and owned
    // adopted sessions whose process is gone.
    boost::asio::awaitable<void> reap_dead_sessions();

    // --- settings ---
    // What new sessions and turns start from (a reload changes it; the database stays).
    SessionSettings& settings() { return settings_; }

    // --- channels ---
    SessionBroadcasts& broadcasts() { return broadcasts_; }

    boost::asio::any_io_executor executor() const { return executor_; }
    // Where the watchers of one session's output run: the same place for every watcher of it.
    boost::asio::any_io_executor watch_executor(const Uuid& session_id) const {
        return options_.watch_executor ? options_.watch_executor(session_id) : executor_;
    }
    // Tokens of sessions that run as another OS user (they get one instead of the daemon's).
    rpc::SessionTokens& session_tokens() { return *session_tokens_; }
    const std::shared_ptr<db::Database>& database() const { return db_; }
    SteadyTime now() const { return options_.clock(); }

    // What the table runs beside its sessions: the reaper, the removals' replication, the
    // replication of a record, a reassertion; and the scope of each session's own tasks. end_tasks (the daemon's stop)
    // cancels the loops and lets the removals already queued and a record being sent finish;
    // join_tasks then waits for them, at most `limit` before cancelling what is left.
    TaskScope& tasks() { return tasks_; }
    void end_tasks();
    boost::asio::awaitable<void> join_tasks(std::chrono::steady_clock::duration limit);

private:
    using EventChannel =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ProcessCompletion)>;
    using RemovalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Uuid)>;

    SessionManager(boost::asio::any_io_executor executor, SessionManagerSettings settings,
                   SessionManagerOptions options);
    void start_tasks();
    // The loops hold the channels and only a weak reference to the manager, so dropping the
    // manager closes the channels and ends them.
    static boost::asio::awaitable<void> session_event_loop(std::weak_ptr<SessionManager> weak,
                                                           std::shared_ptr<EventChannel> events);
    boost::asio::awaitable<void> handle_completion(ProcessCompletion event);
    static boost::asio::awaitable<void> session_removal_task(std::weak_ptr<SessionManager> weak,
                                                             std::shared_ptr<RemovalChannel> removals);
    boost::asio::awaitable<void> mark_pty_dead(Uuid id);
    void queue_removal(const Uuid& id, std::string_view failure_message);
    std::shared_ptr<CaptureTask> start_capture(const Uuid& id, std::shared_ptr<LineHistory> history,
                                               BroadcastReceiver<OutputChunk> receiver,
                                               std::shared_ptr<OutputPacer::Reader> pace = nullptr,
                                               std::shared_ptr<SharedWake> wake = nullptr);
    void start_exit_watch(const Uuid& id, pty::PtyExitWatch watch);
    // Ends the process of a session that left the table; blocks.
    static void stop_processes(SessionState& session);
    // The steps of spawn_session: a team member's variables (its skill files written); the output
    // watchers subscribed; a terminal's launch resolved (its command line given back for the log);
    // the terminal started while the project's root is looked up and, with `store_early`, the
    // record stored; a stored record taken back; a refused record's program stopped, and the
    // refusal thrown; the record stored unless it is; the session made, its capture started; the
    // session put in the table and announced, its watchers started.
    std::optional<pty::EnvMap> team_environment(const NewSession& s);
    void prepare_watchers(NewSession& s);
    pty::PtySpawnRequest terminal_launch(NewSession& s, std::string& command_line);
    boost::asio::awaitable<void> start_terminal(NewSession& s, bool store_early);
    boost::asio::awaitable<void> forget_record(Uuid id);
    boost::asio::awaitable<void> refuse_unrecorded(NewSession& s, std::string refusal);
    boost::asio::awaitable<void> store_record(NewSession& s, const wire::SessionInfo& info);
    SessionPtr make_session(NewSession& s, const wire::SessionInfo& info, BroadcastReceiver<OutputChunk> capture_rx,
                            std::shared_ptr<OutputPacer::Reader> capture_pace);
    boost::asio::awaitable<void> announce_session(NewSession& s, const SessionPtr& session);
    // The steps of send_input: the turn's text as the agent gets it (checking that
    // `connection_id` may write, and giving the session's mode); the turn handed to the agent that
    // runs (false when none runs or it could not take it); what starting one anew needs, with the
    // old one stopped; the fresh one taken by the session, its exit watched (throws when the
    // session ended meanwhile).
    std::string turn_text(Session& s, std::string text, const std::optional<std::string>& connection_id,
                          wire::SessionMode& mode);
    boost::asio::awaitable<bool> deliver_to_running(SessionPtr s, Uuid id, const std::string& text);
    BackendLaunch backend_launch(Session& s, const Uuid& id);
    wire::StateMutation adopt_backend(Session& s, const Uuid& id, const std::shared_ptr<AgentBackend>& fresh,
                                      CompletionSlot& completion);
    // Every launch of a session's program passes its variables through here. A session run as
    // another account can read them: in place of the daemon's token it gets one that does only
    // what its tools need (its session, its team, its chat).
    void confine_token(pty::EnvMap& env, const rpc::SessionScope& scope, const std::optional<std::string>& run_as_user);

    boost::asio::any_io_executor executor_;
    std::shared_ptr<db::Database> db_;
    SessionSettings settings_;
    SessionManagerOptions options_;

    SessionTable table_;
    SessionLookups lookups_{table_};
    std::unique_ptr<rpc::SessionTokens> session_tokens_ = std::make_unique<rpc::SessionTokens>();

    SessionOwnership ownership_;

    std::shared_ptr<EventChannel> event_tx_;
    std::shared_ptr<RemovalChannel> removal_tx_;
    TaskScope tasks_;
    SessionAttachments attachments_;
    SessionMirrors mirrors_;
    // The completions' loop: it runs on past the stop's join (a session that ends then is still
    // recorded) and ends with the table.
    TaskScope event_loop_;
    SessionBroadcasts broadcasts_;
};

}  // namespace velk::sessions
