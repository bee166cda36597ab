#pragma once
// The life of a session's process after its start: the news of its end taken one at a time (a
// terminal's announced, its record deleted and its removal told to the cluster; an agent's only
// when it is the session's current one), the capture of its output, its kill, and the reaping of
// sessions whose process is gone. What it needs of the node beside the table is asked through
// SessionLifecycle::Table.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/shared_wake.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/sessions/session_table.hpp"
#include "util/awaitable.hpp"
#include "wire/state_mutation.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

class CompletionSlot;

class SessionLifecycle {
public:
    // What the lifecycle asks of the node its table belongs to, which outlives it.
    struct Table {
        // The session left this node: the cluster no longer has it run here.
        std::function<void(const Uuid& id)> disown;
        // Whether the cluster has this node run the session (always, while the node runs alone).
        std::function<boost::asio::awaitable<bool>(Uuid id)> owned_here;
        // Whether the node is in a cluster, whose members hear of the removals.
        std::function<bool()> linked;
        std::function<boost::asio::awaitable<void>(wire::StateMutation mutation)> replicate;
    };

    SessionLifecycle(boost::asio::any_io_executor executor, const SessionManagerOptions& options,
                     std::shared_ptr<db::Database> db, SessionTable& sessions, SessionBroadcasts& broadcasts,
                     Table table);
    // Closes the channels: the loops end, and an end reported later goes nowhere.
    ~SessionLifecycle() { close(); }
    SessionLifecycle(const SessionLifecycle&) = delete;
    SessionLifecycle& operator=(const SessionLifecycle&) = delete;

    // Starts the loop of the ends on `loop` and the removals' on `tasks`; they hold only `self`,
    // so they end with the lifecycle.
    void start(std::weak_ptr<SessionLifecycle> self, TaskScope& loop, TaskScope& tasks);
    // The removals already queued are told, then the removals' loop ends.
    void end();
    void close();

    // The end of a terminal's program is taken as the end of `session`, the one it was started
    // for: not of a session that took its id over since.
    void watch_exit(const Uuid& id, const SessionPtr& session, pty::PtyExitWatch watch);
    // Arms `completion` so the end of the agent process the session took as `generation` is
    // taken as its end, unless a newer one replaced it by then.
    void watch_end(const Uuid& id, std::uint64_t generation, CompletionSlot& completion);
    // Starts the capture of a session's output into its history.
    std::shared_ptr<CaptureTask> start_capture(const Uuid& id, std::shared_ptr<LineHistory> history,
                                               BroadcastReceiver<OutputChunk> receiver,
                                               std::shared_ptr<OutputPacer::Reader> pace = nullptr,
                                               std::shared_ptr<SharedWake> wake = nullptr);

    // The news of one process's end; `of`, for a terminal's, the session it was started for. A
    // session no longer in the table, or a process it no longer runs (an agent of an older
    // generation, the terminal of the session it replaced), is not told.
    boost::asio::awaitable<void> handle_completion(ProcessCompletion event,
                                                   std::optional<std::weak_ptr<const Session>> of = std::nullopt);
    // Takes the session out of the table and stops its processes; its row is deleted and its
    // removal replicated whether or not the table held it.
    boost::asio::awaitable<void> kill(Uuid id);
    // A terminal session found without its program: marked ended (once) and its removal queued,
    // if the cluster has this node run it.
    boost::asio::awaitable<void> mark_pty_dead(Uuid id);
    // One pass: removes sessions whose process ended at least the exit grace ago, and owned
    // adopted sessions whose process is gone.
    boost::asio::awaitable<void> reap_dead_sessions();
    // Whether the table holds a session, one a pass could find dead.
    bool holds_sessions() const { return sessions_.size() > 0; }
    // `wake` is called when a session comes into the empty table (see SessionTable::on_filled).
    void on_session_in(std::function<void()> wake) { sessions_.on_filled(std::move(wake)); }

private:
    struct Ended {
        ProcessCompletion event;
        std::optional<std::weak_ptr<const Session>> of;
    };
    using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)>;
    using RemovalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Uuid)>;

    static boost::asio::awaitable<void> event_loop(std::weak_ptr<SessionLifecycle> weak,
                                                   std::shared_ptr<EventChannel> events);
    static boost::asio::awaitable<void> removal_loop(std::weak_ptr<SessionLifecycle> weak,
                                                     std::shared_ptr<RemovalChannel> removals);
    // The end of a terminal session, once announced: its record deleted, its removal queued.
    void retire_terminal(const SessionPtr& s, const ProcessCompletion& event, const wire::SessionInfo& info);
    void queue_removal(const Uuid& id, std::string_view failure_message);

    boost::asio::any_io_executor executor_;
    const SessionManagerOptions& options_;
    std::shared_ptr<db::Database> db_;
    SessionTable& sessions_;
    SessionBroadcasts& broadcasts_;
    Table table_;
    std::shared_ptr<EventChannel> event_tx_;
    std::shared_ptr<RemovalChannel> removal_tx_;
};

}  // namespace velk::sessions
