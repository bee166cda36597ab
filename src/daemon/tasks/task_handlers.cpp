#include "daemon/tasks/task_handlers.hpp"

#include "daemon/core/log.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "util/error.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr const char* kTarget = "velk_daemon::tasks";

// The failure's outermost message only, as the client reads it.
wire::ServerMessage error_reply(const std::exception_ptr& ep) {
    std::string text;
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        text = e.message();
    } catch (const std::exception& e) {
        text = e.what();
    }
    return wire::ServerMessage(sm::Error{std::move(text)});
}

asio::awaitable<Replies> create(std::shared_ptr<Scheduler> s, cm::CreateTask req) {
    std::exception_ptr failed;
    try {
        auto task = co_await s->create_task(std::move(req));
        co_return Replies{wire::ServerMessage(sm::TaskCreated{std::move(task)})};
    } catch (...) {
        failed = std::current_exception();
    }
    co_return Replies{error_reply(failed)};
}

asio::awaitable<Replies> update(std::shared_ptr<Scheduler> s, cm::UpdateTask req) {
    std::exception_ptr failed;
    try {
        auto task = co_await s->update_task(std::move(req));
        co_return Replies{wire::ServerMessage(sm::TaskUpdated{std::move(task)})};
    } catch (...) {
        failed = std::current_exception();
    }
    co_return Replies{error_reply(failed)};
}

asio::awaitable<Replies> remove(std::shared_ptr<Scheduler> s, Uuid id) {
    std::exception_ptr failed;
    try {
        co_await s->delete_task(id);
        co_return Replies{wire::ServerMessage(sm::TaskDeleted{id})};
    } catch (...) {
        failed = std::current_exception();
    }
    co_return Replies{error_reply(failed)};
}

asio::awaitable<Replies> get(std::shared_ptr<Scheduler> s, Uuid id) {
    sm::TaskList list;
    if (auto t = s->get_task(id)) list.tasks.push_back(std::move(*t));
    co_return Replies{wire::ServerMessage(std::move(list))};
}

asio::awaitable<Replies> list_all(std::shared_ptr<Scheduler> s) {
    co_return Replies{wire::ServerMessage(sm::TaskList{s->list_tasks(), {}})};
}

asio::awaitable<Replies> runs(std::shared_ptr<Scheduler> s, Uuid id) {
    auto list = co_await s->list_task_runs(id);
    co_return Replies{wire::ServerMessage(sm::TaskRunList{id, std::move(list)})};
}

asio::awaitable<Replies> clear_runs(std::shared_ptr<Scheduler> s, Uuid id) {
    std::exception_ptr failed;
    try {
        co_await s->clear_task_runs(id);
        co_return Replies{wire::ServerMessage(sm::TaskRunList{id, {}})};
    } catch (...) {
        failed = std::current_exception();
    }
    co_return Replies{error_reply(failed)};
}

asio::awaitable<Replies> cancel(std::shared_ptr<Scheduler> s, Uuid id) {
    std::exception_ptr failed;
    try {
        auto task = co_await s->cancel_task(id);
        if (!task) co_return Replies{};
        co_return Replies{wire::ServerMessage(sm::TaskUpdated{std::move(*task)})};
    } catch (...) {
        failed = std::current_exception();
    }
    co_return Replies{error_reply(failed)};
}

asio::awaitable<Replies> trigger(std::shared_ptr<Scheduler> s, Uuid id) {
    log::info(kTarget, "task manually triggered", {{"task_id", id.to_string()}});
    std::exception_ptr failed;
    try {
        co_await s->run_task(id);
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return Replies{error_reply(failed)};
    auto task = s->get_task(id);
    if (!task) co_return Replies{};
    co_return Replies{wire::ServerMessage(sm::TaskUpdated{std::move(*task)})};
}

asio::awaitable<Replies> refuse(const wire::ClientMessage& message) {
    co_return Replies{wire::ServerMessage(sm::Error{"not a task request: " + std::string(message.kind_name())})};
}

}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<Replies> handle_local_task_request(std::shared_ptr<Scheduler> s, const wire::ClientMessage& m) {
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
