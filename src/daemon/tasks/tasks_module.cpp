/*
 * Plugs the task scheduler into the daemon: registers its request handlers, client pushes and peer
 * event server, and runs it from start to stop. The handlers share a cell with the module, and
 * start() puts the scheduler in that cell once it is restored and running, so until then a handler
 * finds none there. Changes to tasks and runs travel over the broadcast channels, where a push
 * function turns each event into a message for a connected client. The relay to peers begins in
 * begin_serving(), and only after start() has finished. stop() ends the loops and the scheduler,
 * and wait_stopped() then waits for the scheduler to finish.
 */
#include "daemon/tasks/tasks_module.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/tasks/member_tasks.hpp"
#include "daemon/tasks/peer_task_events.hpp"
#include "daemon/tasks/peer_task_relay.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/tasks/task_handlers.hpp"
#include "daemon/tasks/task_listing.hpp"
#include "daemon/tasks/task_move_steps.hpp"
#include "wire/json_text.hpp"

namespace velk::tasks {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

// Projects as the store keeps them: a task's project gives its directory and run-as users.
ProjectLookup project_lookup(std::shared_ptr<db::Database> db) {
    // With no database the lookup itself is left empty, instead of being a function that finds no
    // project.
    if (!db) return {};
    return [db](const Uuid& id) -> std::optional<ProjectForTask> {
        // The projects are loaded afresh on each call and nothing is cached, so an edited project
        // counts from the next lookup on.
        for (auto& row : db::db_load_projects(*db)) {
            if (row.id != id) continue;
            ProjectForTask p;
            p.working_dir = row.working_dir;
            p.node_id = row.node_id;
            try {
                p.run_as_users = wire::from_json_text<std::map<std::string, std::string>>(row.run_as_users);
            } catch (const std::exception&) {
                p.run_as_users.clear();
            }
            return p;
        }
        return std::nullopt;
    };
}

// Task pushes are best effort: a failed send does not end the connection.
asio::awaitable<rpc::PushOutcome> push_task_update(Lasting<rpc::PushConnection> conn, RecvResult<TaskPtr> r) {
    // A receive that lagged or found the channel closed is dealt with here; only past this check
    // may r.value be dereferenced.
    if (auto o = rpc::lagged_or_closed(*conn, r, "task_update broadcast lagged; some TaskUpdated events lost"))
        co_return *o;
    const auto& task = *r.value;
    conn->send_shared(task, [&] { return wire::ServerMessage(wire::server_message::TaskUpdated{*task}); });
    co_return rpc::PushOutcome::next;
}

asio::awaitable<rpc::PushOutcome> push_task_run(Lasting<rpc::PushConnection> conn, RecvResult<TaskRunPtr> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "task_run broadcast lagged; some TaskRunUpdated events lost"))
        co_return *o;
    const auto& run = *r.value;
    conn->send_shared(run, [&] { return wire::ServerMessage(wire::server_message::TaskRunUpdated{*run}); });
    co_return rpc::PushOutcome::next;
}

asio::awaitable<rpc::PushOutcome> push_task_delete(Lasting<rpc::PushConnection> conn, RecvResult<Uuid> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "task_delete broadcast lagged; some TaskDeleted events lost"))
        co_return *o;
    conn->send(wire::server_message::TaskDeleted{*r.value});
    co_return rpc::PushOutcome::next;
}

// Tasks held by peers reach the client as the same message kinds as local ones, so a client
// handles both alike.
asio::awaitable<rpc::PushOutcome> push_remote_task(Lasting<rpc::PushConnection> conn, RecvResult<RemoteTaskEvent> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "remote_task broadcast lagged; some cross-node task events lost"))
        co_return *o;
    namespace sm = wire::server_message;
    // The event holds one of three alternatives. The last branch takes it to be Removed, and
    // std::get throws on anything else, so a new alternative needs a branch of its own before that
    // one.
    const auto& ev = r.value->event;
    if (const auto* up = std::get_if<RemoteTaskEvent::Upserted>(&ev))
        conn->send_shared(up->task, [&] { return wire::ServerMessage(sm::TaskUpdated{*up->task}); });
    else if (const auto* run = std::get_if<RemoteTaskEvent::RunUpdated>(&ev))
        conn->send_shared(run->run, [&] { return wire::ServerMessage(sm::TaskRunUpdated{*run->run}); });
    else
        conn->send(sm::TaskDeleted{std::get<RemoteTaskEvent::Removed>(ev).task_id});
    co_return rpc::PushOutcome::next;
}

// The handlers capture the cell and not `this`, so a request still suspended in a coroutine keeps
// the scheduler and the member list alive on its own.
class TasksModule final : public DaemonModule {
public:
    explicit TasksModule(NeedsOf<TaskNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "tasks"; }
    void register_peer_servers(PeerServers& servers) override {
        // The same MemberTasks object is read by ListTasks below, so both must be given the one in
        // the cell.
        register_peer_task_events(servers, needs_, cell_->members);
    }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        // The channels are taken from the needs at registration, so they must exist by the time
        // this is called.
        auto& channels = *needs_().channels;
        pushes.add<TaskPtr>(channels.task_update_tx, push_task_update);
        pushes.add<TaskRunPtr>(channels.task_run_tx, push_task_run);
        pushes.add<Uuid>(channels.task_delete_tx, push_task_delete);
        pushes.add<RemoteTaskEvent>(channels.remote_task_tx, push_remote_task);
    }

    // The getter handed to the local handlers reads the cell when it is called, not when it is
    // registered, so handlers registered before start() still reach the scheduler made there.
    void register_handlers(rpc::HandlerTable& table) override {
        // The router sends a request naming another node there; what runs here goes to the scheduler.
        register_local_task_handlers(table, needs_, [cell = cell_] { return cell->scheduler; });
        auto handlers = table.of(needs_);
        handlers.add<K::ListTasks>([cell = cell_](TaskNeeds state, rpc::Request req) -> rpc::Answering<K::ListTasks> {
            auto local = co_await local_task_list(cell->scheduler);
            // A peer asking on behalf of its client gets this node's tasks only.
            if (req.connection->forwarded) co_return local;
            // The local list is complete before the fan-out begins and is moved into it, to be
            // joined with what the cluster's members hold.
            co_return co_await list_tasks_fan_out(state.cluster, *cell->members, std::move(local));
        });

        handlers.add<K::MoveTask>([cell = cell_](TaskNeeds state, rpc::Request req) -> rpc::Answering<K::MoveTask> {
            co_return co_await move_task(std::move(state), cell->scheduler, req.as<wire::client_message::MoveTask>());
        });
        handlers.add<K::AbortTaskMove>(
            [cell = cell_](TaskNeeds state, rpc::Request req) -> rpc::Answering<K::AbortTaskMove> {
                co_return co_await abort_task_move(std::move(state), cell->scheduler,
                                                   req.as<wire::client_message::AbortTaskMove>());
            });
        // Only peers send steps (a client's is refused before the table); each gets one reply.
        handlers.add<K::TaskMoveStep>([cell = cell_](rpc::Request req) -> rpc::Answering<K::TaskMoveStep> {
            // Until start() has filled the cell there is no scheduler to apply the step to, so the
            // peer gets an error as its one reply.
            if (!cell->scheduler) co_return wire::server_message::Error{"the task scheduler is not running"};
            co_return co_await apply_task_move_step(cell->scheduler, req.as<wire::client_message::TaskMoveStep>().step);
        });
    }

    // The order matters: the node id is set and the tasks and unfinished moves are read back
    // before the scheduler starts, so its first pass already works on the restored state.
    asio::awaitable<void> start() override {
        auto state = needs_();
        // The initialisers are positional and must follow the field order of SchedulerDeps. The
        // session user is a function that reads the config on each call, so a changed default is
        // seen without building a new scheduler.
        SchedulerDeps deps{
            state.sessions,
            state.database,
            [config = state.config] { return effective_session_user(*config->get()); },
            project_lookup(state.database),
            state.channels->task_update_tx,
            state.channels->task_run_tx,
            state.channels->task_delete_tx,
        };
        auto scheduler = Scheduler::create(co_await asio::this_coro::executor, std::move(deps));
        // The configured id, clustered or not: a task names the node that holds it either way.
        auto config = state.config->get();
        scheduler->set_local_node_id(config->cluster ? config->cluster->node_id : std::nullopt);
        // Each restore has its own try block: when one fails it is logged, the other still runs
        // and the scheduler starts with whatever was read.
        try {
            co_await scheduler->restore_from_database();
        } catch (const std::exception& e) {
            log::warn(log_target::tasks, "failed to restore tasks from database", {{"error", e.what()}});
        }
        try {
            co_await restore_move_fences(scheduler);
        } catch (const std::exception& e) {
            log::warn(log_target::tasks, "failed to read unfinished task moves", {{"error", e.what()}});
        }
        scheduler->start();
        // Published only after the restores and start(), so no handler can reach a scheduler that
        // is still loading.
        cell_->scheduler = std::move(scheduler);
        // Kept for begin_serving(), which is not a coroutine and cannot ask for its executor.
        executor_ = co_await asio::this_coro::executor;
        started_ = true;
    }

    // The peers hear of task events once the node links to them.
    void begin_serving() override {
        // False when start() was not run or ended in an exception; executor_ is then still empty
        // and no relay may be started on it.
        if (!started_) return;
        if (auto running = needs_.if_running()) start_peer_task_relay(std::move(*running), executor_, loops_);
    }

    void stop() override {
        // The loops end before the scheduler whose events they pass on. The null check allows a
        // stop without a completed start.
        loops_.stop_all();
        if (cell_->scheduler) cell_->scheduler->stop();
    }

    asio::awaitable<void> wait_stopped() override {
        // The local copy of the pointer keeps the scheduler alive while this coroutine is
        // suspended. The wait is given a limit of five seconds.
        if (auto scheduler = cell_->scheduler) co_await scheduler->wait_stopped(std::chrono::seconds(5));
    }

private:
    // What the handlers share with the module. The scheduler is null until start() fills it; the
    // member list exists from construction, because register_peer_servers() hands it out.
    struct Cell {
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<MemberTasks> members = std::make_shared<MemberTasks>();
    };

    NeedsOf<TaskNeeds> needs_;
    std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
    bool started_ = false;
    asio::any_io_executor executor_;
    // Holds the peer relay's loops, started in begin_serving() and ended in stop().
    LoopSet loops_;
};

}  // namespace

// The class is local to its source, so callers hold the module only through the DaemonModule
// interface.
std::unique_ptr<DaemonModule> make_tasks_module(NeedsOf<TaskNeeds> needs) {
    return std::make_unique<TasksModule>(needs);
}

}  // namespace velk::tasks
