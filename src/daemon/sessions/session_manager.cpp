#include "daemon/sessions/session_manager.hpp"

#include "daemon/sessions/agent_backend.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/core/daemon_memory.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

// Snapshots of the manager's own where the daemon hands it none (a test's manager).
SessionManagerOptions with_snapshots(SessionManagerOptions options) {
    if (!options.snapshots)
        options.snapshots = std::make_shared<HistorySnapshots>(
            MemoryBudget::make("history", DaemonMemory().shares().builds), kHistoryBuildsAtOnce);
    return options;
}

// Sends the session's record as it is now, after its attachments changed.
asio::awaitable<void> replicate_current_record(std::weak_ptr<SessionManager> weak, Uuid id) {
    auto self = weak.lock();
    if (!self) co_return;
    wire::SessionSnapshot snapshot;
    try {
        snapshot = self->lookups().get_session(id)->record_snapshot();
    } catch (const SessionNotFound&) {
        co_return;
    }
    wire::StateMutation mutation(wire::state_mutation::SessionUpdated{std::move(snapshot)});
    co_await self->records().replicate_session_info(std::move(mutation));
}

}  // namespace

SessionManagerSettings session_manager_settings(const DaemonConfig& config, std::shared_ptr<db::Database> db,
                                                pty::EnvMap base_session_env) {
    SessionManagerSettings s;
    s.claude_bin = config.claude_bin;
    s.default_pty_shell = config.default_pty_shell;
    s.default_working_dir = config.default_working_dir;
    s.arguments = config.arguments.value_or(std::vector<std::string>{});
    s.trusted_dirs = config.trusted_dirs;
    s.commands = config.commands;
    s.db = std::move(db);
    s.agent_detection = config.notifications ? config.notifications->agent_detection : default_agent_detection();
    s.base_session_env = std::move(base_session_env);
    s.agents = effective_agents(config);
    // Claude has one program and one argument list, whichever of their names the file uses.
    s.claude_bin = s.agents.claude.bin;
    if (config.agents && !config.agents->claude.args.empty()) s.arguments = config.agents->claude.args;
    return s;
}

SessionManager::SessionManager(asio::any_io_executor executor, SessionManagerSettings settings,
                               SessionManagerOptions options)
    : executor_(std::move(executor)),
      db_(settings.db),
      settings_(std::move(settings)),
      options_(with_snapshots(std::move(options))),
      ownership_(now_utc(), *session_tokens_),
      records_(lookups_, ownership_, broadcasts_, db_),
      attachments_(
          executor_, tasks_,
          {[this](const Uuid& id) { return lookups_.get_session(id); }, [this] { return ownership_.link() != nullptr; },
           [this](Uuid id) { return replicate_current_record(weak_from_this(), id); }}),
      mirrors_(table_, lookups_,
               {[this] { return ownership_.link(); }, [this](const Uuid& id) { ownership_.disown(id); },
                [this](wire::StateMutation m) { return records_.replicate_session_info(std::move(m)); },
                [this] {
                    auto self = std::shared_ptr<SessionMirrors>(shared_from_this(), &mirrors_);
                    tasks_.spawn(executor_, SessionMirrors::reassert_for_a_while(self));
                }}),
      lifecycle_(executor_, options_, db_, table_, broadcasts_, lifecycle_table()),
      input_(table_, lookups_, records_, ownership_, lifecycle_),
      spawner_(settings_, options_, db_, *session_tokens_, spawn_table()),
      turns_(executor_, settings_, options_, db_, spawner_, turn_table()) {}

SessionTurns::Table SessionManager::turn_table() {
    SessionTurns::Table t;
    t.get = [this](const Uuid& id) { return lookups_.get_session(id); };
    t.live_here = [this](const Uuid& id) { return lookups_.is_local_live_session(id); };
    t.replicate = [this](wire::StateMutation m) { return records_.replicate_session_info(std::move(m)); };
    t.watch_end = [this](const Uuid& id, std::uint64_t generation, CompletionSlot& completion) {
        lifecycle_.watch_end(id, generation, completion);
    };
    t.tasks = &tasks_;
    return t;
}

SessionSpawner::Table SessionManager::spawn_table() {
    SessionSpawner::Table t;
    t.owner = [this] { return weak_from_this(); };
    t.watch_executor = [this](const Uuid& id) { return watch_executor(id); };
    t.start_capture = [this](const Uuid& id, std::shared_ptr<LineHistory> history,
                             BroadcastReceiver<OutputChunk> receiver, std::shared_ptr<OutputPacer::Reader> pace,
                             std::shared_ptr<SharedWake> wake) {
        return lifecycle_.start_capture(id, std::move(history), std::move(receiver), std::move(pace), std::move(wake));
    };
    t.tasks = &tasks_;
    t.insert = [this](const Uuid& id, SessionPtr session) { return table_.insert(id, std::move(session)); };
    t.find = [this](const Uuid& id) { return table_.find(id); };
    t.owned = [this](const Uuid& id) { ownership_.own(id); };
    t.replicate = [this](wire::StateMutation m) { return records_.replicate_session_info(std::move(m)); };
    t.watch_exit = [this](const Uuid& id, const SessionPtr& session, pty::PtyExitWatch watch) {
        lifecycle_.watch_exit(id, session, std::move(watch));
    };
    return t;
}

SessionLifecycle::Table SessionManager::lifecycle_table() {
    SessionLifecycle::Table t;
    t.disown = [this](const Uuid& id) { ownership_.disown(id); };
    t.owned_here = [this](Uuid id) { return ownership_.owned_here(id); };
    t.linked = [this] { return ownership_.link() != nullptr; };
    t.replicate = [this](wire::StateMutation m) { return records_.replicate_session_info(std::move(m)); };
    return t;
}

std::shared_ptr<SessionManager> SessionManager::create(asio::any_io_executor executor, SessionManagerSettings settings,
                                                       SessionManagerOptions options) {
    auto m = std::shared_ptr<SessionManager>(
        new SessionManager(std::move(executor), std::move(settings), std::move(options)));
    m->start_tasks();
    return m;
}

SessionManager::~SessionManager() { lifecycle_.close(); }

void SessionManager::start_tasks() {
    lifecycle_.start(std::shared_ptr<SessionLifecycle>(shared_from_this(), &lifecycle_), event_loop_, tasks_);
}

void SessionManager::end_tasks() {
    tasks_.close();
    lifecycle_.end();
}

asio::awaitable<void> SessionManager::join_tasks(std::chrono::steady_clock::duration limit) {
    const bool ended = co_await tasks_.join_for(limit);
    if (ended) co_return;
    log::warn(log_target::session, "session table tasks still running at shutdown", {{"count", tasks_.running()}});
    tasks_.cancel();
    co_await tasks_.join_for(std::chrono::seconds(1));
}

// --- output ---

BroadcastReceiver<OutputChunk> SessionManager::subscribe_output(const Uuid& id) {
    auto s = lookups_.get_session(id);
    s->change([](SessionState& st) { st.touch(); });
    return s->output()->subscribe();
}

void stop_processes(SessionState& s) {
    if (s.pty) pty::kill_pty_tree(*s.pty);
    if (s.backend) {
        s.backend->stop();
        s.backend.reset();
    }
    if (s.info.adopted_pid && s.adopted_identity && platform::process_identity_matches(*s.adopted_identity)) {
        platform::kill_process_tree(*s.info.adopted_pid);
    }
}

}  // namespace velk::sessions
