#include "daemon/tasks/tasks_module.hpp"

#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/routed_requests.hpp"

namespace velk::tasks {

namespace {

namespace asio = boost::asio;
using K = wire::ClientMessage::Kind;

asio::awaitable<rpc::Replies> task_request(rpc::Request req) {
    co_return co_await server::handle_task_request(req.state, req.message);
}

class TasksModule final : public DaemonModule {
public:
    std::string_view name() const override { return "tasks"; }
    void register_handlers(rpc::HandlerTable& table) override {
        table.add({K::CreateTask, K::GetTask, K::ListTaskRuns, K::UpdateTask, K::DeleteTask, K::CancelTask,
                   K::TriggerTask, K::ClearTaskRuns},
                  task_request);
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_tasks_module() { return std::make_unique<TasksModule>(); }

}  // namespace velk::tasks
