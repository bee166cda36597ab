#include "daemon/tasks/tasks_module.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/daemon_state.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/log.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_handlers.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"

namespace velk {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "velk_daemon::scheduler";

// Projects as the store keeps them: a task's project gives its directory and run-as users.
tasks::ProjectLookup project_lookup(std::shared_ptr<db::Database> db) {
    if (!db) return {};
    return [db](const Uuid& id) -> std::optional<tasks::ProjectForTask> {
        for (auto& row : db::db_load_projects(*db)) {
            if (row.id != id) continue;
            tasks::ProjectForTask p;
            p.working_dir = row.working_dir;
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

class TasksModule final : public DaemonModule {
public:
    std::string_view name() const override { return "tasks"; }

    void register_handlers(rpc::HandlerTable& table) override {
        for (auto kind : tasks::local_task_request_kinds()) {
            table.add(kind, [cell = cell_](rpc::Request req) -> asio::awaitable<rpc::Replies> {
                auto scheduler = cell->scheduler;
                if (!scheduler) co_return rpc::Replies{wire::ServerMessage(wire::server_message::Error{"the task scheduler is not running"})};
                co_return co_await tasks::handle_local_task_request(scheduler, req.message);
            });
        }
    }

    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        tasks::SchedulerDeps deps{
            state->session_manager,
            state->database,
            state->config->get()->default_session_user,
            project_lookup(state->database),
            state->task_update_tx,
            state->task_run_tx,
            state->task_delete_tx,
        };
        auto scheduler = tasks::Scheduler::create(co_await asio::this_coro::executor, std::move(deps));
        scheduler->set_local_node_id(state->cluster->own_node_id());
        try {
            co_await scheduler->restore_from_database();
        } catch (const std::exception& e) {
            log::warn(kTarget, "failed to restore tasks from database", {{"error", e.what()}});
        }
        scheduler->start();
        cell_->scheduler = std::move(scheduler);
    }

    void stop() override {
        if (cell_->scheduler) cell_->scheduler->stop();
    }

private:
    struct Cell {
        std::shared_ptr<tasks::Scheduler> scheduler;
    };
    std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();
};

}  // namespace

std::unique_ptr<DaemonModule> make_tasks_module() { return std::make_unique<TasksModule>(); }

}  // namespace velk
