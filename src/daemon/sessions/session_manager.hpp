#pragma once
// The live sessions of this node: one table by id, their creation, output, ownership, kill,
// tags, claims, reaping and adoption, and the channels on which their events travel.
#include <boost/asio/any_io_executor.hpp>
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
#include "daemon/sessions/history_snapshots.hpp"
#include "daemon/sessions/replication.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_attachments.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_input.hpp"
#include "daemon/sessions/session_lifecycle.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_mirrors.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/sessions/session_record_edits.hpp"
#include "daemon/sessions/session_settings.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/sessions/session_table.hpp"
#include "daemon/sessions/session_turns.hpp"
#include "daemon/sessions/table_control.hpp"
#include "util/awaitable.hpp"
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
    // New sessions, and adopted processes.
    SessionSpawner& spawner() { return spawner_; }
    // Starting and ending sessions, all another domain is handed of their lives.
    SessionControl& control() { return control_; }

    // --- lookups ---
    const SessionLookups& lookups() const { return lookups_; }

    // --- output ---
    // Who follows the sessions this node runs; it lives as long as the manager.
    std::shared_ptr<SessionAttachments> attachments() { return {shared_from_this(), &attachments_}; }
    BroadcastReceiver<OutputChunk> subscribe_output(const Uuid& id);
    // The rendered histories that paging reads.
    HistorySnapshots& history_snapshots() { return *options_.snapshots; }

    // --- changes ---
    // The changes of the sessions' records, and their replication.
    SessionRecordEdits& records() { return records_; }
    // What the clients' connections write to the sessions: keystrokes, claims let go.
    SessionInput& input() { return input_; }
    // The turns of structured sessions.
    SessionTurns& turns() { return turns_; }

    // --- ownership and replication ---
    // The cluster link, the sessions run here for the cluster, and their generations.
    SessionOwnership& ownership() { return ownership_; }
    const SessionOwnership& ownership() const { return ownership_; }

    // --- copies of other nodes' sessions ---
    SessionMirrors& mirrors() { return mirrors_; }

    // --- process life ---
    // The ends of the sessions' processes, their kill and their reaping.
    SessionLifecycle& lifecycle() { return lifecycle_; }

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
    SessionManager(boost::asio::any_io_executor executor, SessionManagerSettings settings,
                   SessionManagerOptions options);
    void start_tasks();
    // What the spawner asks of the table.
    SessionSpawner::Table spawn_table();
    // What a turn asks of the table.
    SessionTurns::Table turn_table();
    // What the process life asks of the table.
    SessionLifecycle::Table lifecycle_table();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<db::Database> db_;
    SessionSettings settings_;
    SessionManagerOptions options_;

    SessionTable table_;
    SessionLookups lookups_{table_};
    std::unique_ptr<rpc::SessionTokens> session_tokens_ = std::make_unique<rpc::SessionTokens>();

    SessionOwnership ownership_;
    SessionRecordEdits records_;

    TaskScope tasks_;
    SessionAttachments attachments_;
    SessionMirrors mirrors_;
    SessionLifecycle lifecycle_;
    SessionInput input_;
    SessionSpawner spawner_;
    SessionTurns turns_;
    TableControl control_{spawner_, lifecycle_, executor_};
    // The completions' loop: it runs on past the stop's join (a session that ends then is still
    // recorded) and ends with the table.
    TaskScope event_loop_;
    SessionBroadcasts broadcasts_;
};

}  // namespace velk::sessions
