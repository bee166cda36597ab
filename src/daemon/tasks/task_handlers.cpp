#include "daemon/tasks/task_handlers.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "util/error.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

asio::awaitable<rpc::Replies> create(std::shared_ptr<Scheduler> s, cm::CreateTask req) {
    auto task = co_await s->create_task(std::move(req));
    co_return rpc::Replies{wire::ServerMessage(sm::TaskCreated{std::move(task)})};
}

asio::awaitable<rpc::Replies> update(std::shared_ptr<Scheduler> s, cm::UpdateTask req) {
    auto task = co_await s->update_task(std::move(req));
    co_return rpc::Replies{wire::ServerMessage(sm::TaskUpdated{std::move(task)})};
}

asio::awaitable<rpc::Replies> remove(std::shared_ptr<Scheduler> s, Uuid id) {
    co_await s->delete_task(id);
    co_return rpc::Replies{wire::ServerMessage(sm::TaskDeleted{id})};
}

asio::awaitable<rpc::Replies> get(std::shared_ptr<Scheduler> s, Uuid id) {
    sm::TaskList list;
    if (auto t = s->get_task(id)) list.tasks.push_back(std::move(*t));
    co_return rpc::Replies{wire::ServerMessage(std::move(list))};
}

asio::awaitable<rpc::Replies> list_all(std::shared_ptr<Scheduler> s) {
    co_return rpc::Replies{wire::ServerMessage(sm::TaskList{s->list_tasks(), {}})};
}

asio::awaitable<rpc::Replies> runs(std::shared_ptr<Scheduler> s, Uuid id) {
    auto list = co_await s->list_task_runs(id);
    co_return rpc::Replies{wire::ServerMessage(sm::TaskRunList{id, std::move(list)})};
}

asio::awaitable<rpc::Replies> clear_runs(std::shared_ptr<Scheduler> s, Uuid id) {
    co_await s->clear_task_runs(id);
    co_return rpc::Replies{wire::ServerMessage(sm::TaskRunList{id, {}})};
}

// Every request gets an answer: one naming a task this node does not hold says so, as an
// update of an unknown task does, instead of leaving the client waiting for nothing.
rpc::Replies task_reply(std::optional<wire::Task> task, const Uuid& id) {
    if (!task) return rpc::Replies{wire::ServerMessage(sm::Error{"task " + id.to_string() + " not found"})};
    return rpc::Replies{wire::ServerMessage(sm::TaskUpdated{std::move(*task)})};
}

asio::awaitable<rpc::Replies> cancel(std::shared_ptr<Scheduler> s, Uuid id) {
    auto task = co_await s->cancel_task(id);
    co_return task_reply(std::move(task), id);
}

asio::awaitable<rpc::Replies> trigger(std::shared_ptr<Scheduler> s, Uuid id) {
    s->refuse_while_moving(id);
    log::info(log_target::tasks, "task manually triggered", {{"task_id", id.to_string()}});
    co_await s->run_task(id);
    co_return task_reply(s->get_task(id), id);
}

asio::awaitable<rpc::Replies> refuse(const wire::ClientMessage& message) {
    co_return rpc::Replies{wire::ServerMessage(sm::Error{"not a task request: " + std::string(message.kind_name())})};
}

}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<rpc::Replies> handle_local_task_request(std::shared_ptr<Scheduler> s, const wire::ClientMessage& m) {
    switch (m.kind()) {
        case K::CreateTask: return create(std::move(s), *m.get_if<cm::CreateTask>());
        case K::UpdateTask: return update(std::move(s), *m.get_if<cm::UpdateTask>());
        case K::DeleteTask: return remove(std::move(s), m.get_if<cm::DeleteTask>()->task_id);
        case K::GetTask: return get(std::move(s), m.get_if<cm::GetTask>()->task_id);
        case K::ListTasks: return list_all(std::move(s));
        case K::ListTaskRuns: return runs(std::move(s), m.get_if<cm::ListTaskRuns>()->task_id);
        case K::ClearTaskRuns: return clear_runs(std::move(s), m.get_if<cm::ClearTaskRuns>()->task_id);
        case K::CancelTask: return cancel(std::move(s), m.get_if<cm::CancelTask>()->task_id);
        case K::TriggerTask: return trigger(std::move(s), m.get_if<cm::TriggerTask>()->task_id);
        default: return refuse(m);
    }
}

}  // namespace velk::tasks
