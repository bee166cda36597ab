#include "daemon/tasks/task_handlers.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "util/error.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

asio::awaitable<wire::Answer<K::CreateTask>> create(std::shared_ptr<Scheduler> s, cm::CreateTask req) {
    auto task = co_await s->create_task(std::move(req));
    co_return sm::TaskCreated{std::move(task)};
}

asio::awaitable<wire::Answer<K::UpdateTask>> update(std::shared_ptr<Scheduler> s, cm::UpdateTask req) {
    auto task = co_await s->update_task(std::move(req));
    co_return sm::TaskUpdated{std::move(task)};
}

asio::awaitable<wire::Answer<K::DeleteTask>> remove(std::shared_ptr<Scheduler> s, Uuid id) {
    co_await s->delete_task(id);
    co_return sm::TaskDeleted{id};
}

asio::awaitable<wire::Answer<K::GetTask>> get(std::shared_ptr<Scheduler> s, Uuid id) {
    sm::TaskList list;
    if (auto t = s->get_task(id)) list.tasks.push_back(std::move(*t));
    co_return list;
}

asio::awaitable<wire::Answer<K::ListTasks>> list_all(std::shared_ptr<Scheduler> s) {
    co_return sm::TaskList{s->list_tasks(), {}};
}

asio::awaitable<wire::Answer<K::ListTaskRuns>> runs(std::shared_ptr<Scheduler> s, Uuid id) {
    auto list = co_await s->list_task_runs(id);
    co_return sm::TaskRunList{id, std::move(list)};
}

asio::awaitable<wire::Answer<K::ClearTaskRuns>> clear_runs(std::shared_ptr<Scheduler> s, Uuid id) {
    co_await s->clear_task_runs(id);
    co_return sm::TaskRunList{id, {}};
}

// Every request gets an answer: one naming a task this node does not hold says so, as an
// update of an unknown task does, instead of leaving the client waiting for nothing.
std::variant<sm::TaskUpdated, sm::Error> task_reply(std::optional<wire::Task> task, const Uuid& id) {
    if (!task) return sm::Error{"task " + id.to_string() + " not found"};
    return sm::TaskUpdated{std::move(*task)};
}

asio::awaitable<wire::Answer<K::CancelTask>> cancel(std::shared_ptr<Scheduler> s, Uuid id) {
    auto task = co_await s->cancel_task(id);
    co_return task_reply(std::move(task), id);
}

asio::awaitable<wire::Answer<K::TriggerTask>> trigger(std::shared_ptr<Scheduler> s, Uuid id) {
    s->refuse_while_moving(id);
    log::info(log_target::tasks, "task manually triggered", {{"task_id", id.to_string()}});
    co_await s->run_task(id);
    co_return task_reply(s->get_task(id), id);
}

template <K Kind>
asio::awaitable<wire::Answer<Kind>> not_running() {
    co_return sm::Error{"the task scheduler is not running"};
}

// The handler of request `T`: `serve` with the scheduler and what the request carries.
template <typename T, typename Serve>
rpc::KindRequestHandler<T::kind_v> task_handler(SchedulerSource scheduler, Serve serve) {
    return [scheduler = std::move(scheduler), serve](rpc::Request req) {
        auto s = scheduler();
        return s ? serve(std::move(s), req.as<T>()) : not_running<T::kind_v>();
    };
}

}  // namespace

asio::awaitable<wire::Answer<K::ListTasks>> local_task_list(std::shared_ptr<Scheduler> scheduler) {
    if (!scheduler) return not_running<K::ListTasks>();
    return list_all(std::move(scheduler));
}

void register_local_task_handlers(rpc::HandlerTable& table, NeedsOf<TaskNeeds> needs,
                                  const SchedulerSource& scheduler) {
    auto handlers = table.of(std::move(needs));
    using S = std::shared_ptr<Scheduler>;
    handlers.add<K::CreateTask>(
        task_handler<cm::CreateTask>(scheduler, [](S s, const cm::CreateTask& m) { return create(std::move(s), m); }));
    handlers.add<K::UpdateTask>(
        task_handler<cm::UpdateTask>(scheduler, [](S s, const cm::UpdateTask& m) { return update(std::move(s), m); }));
    handlers.add<K::DeleteTask>(task_handler<cm::DeleteTask>(
        scheduler, [](S s, const cm::DeleteTask& m) { return remove(std::move(s), m.task_id); }));
    handlers.add<K::GetTask>(
        task_handler<cm::GetTask>(scheduler, [](S s, const cm::GetTask& m) { return get(std::move(s), m.task_id); }));
    handlers.add<K::ListTaskRuns>(task_handler<cm::ListTaskRuns>(
        scheduler, [](S s, const cm::ListTaskRuns& m) { return runs(std::move(s), m.task_id); }));
    handlers.add<K::ClearTaskRuns>(task_handler<cm::ClearTaskRuns>(
        scheduler, [](S s, const cm::ClearTaskRuns& m) { return clear_runs(std::move(s), m.task_id); }));
    handlers.add<K::CancelTask>(task_handler<cm::CancelTask>(
        scheduler, [](S s, const cm::CancelTask& m) { return cancel(std::move(s), m.task_id); }));
    handlers.add<K::TriggerTask>(task_handler<cm::TriggerTask>(
        scheduler, [](S s, const cm::TriggerTask& m) { return trigger(std::move(s), m.task_id); }));
}

}  // namespace velk::tasks
