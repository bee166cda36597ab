#include "daemon/core/task_scope.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/core/runtime.hpp"

namespace velk {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

struct TaskScope::Task {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    Work work = Work::loop;
    // Under the scope's lock: co_spawn has bound the signal (an emit before would race it),
    // a cancel came before that, the task has ended.
    bool launched = false;
    bool cancel_pending = false;
    bool ended = false;
    std::list<std::shared_ptr<Task>>::iterator where;
    std::shared_ptr<State> scope;

    // On the task's own executor, so it never meets the task mid-step.
    void emit_cancel(const std::shared_ptr<Task>& self) {
        asio::post(executor, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
};

struct TaskScope::Closed::State {
    mutable std::mutex mutex;
    std::atomic<bool> closed{false};
    std::shared_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
    std::list<std::shared_ptr<Task>> tasks;
    // Tasks of this scope and of those below it.
    std::size_t running = 0;
    // Fired once closed with nothing running; nothing starts after that.
    OneShot ended;
};

bool TaskScope::Closed::operator()() const { return state_->closed.load(); }

namespace {

// `state` and its parents, the outermost first: the order their locks are taken in.
template <typename State>
std::vector<State*> chain_of(State* state) {
    std::vector<State*> chain;
    for (auto* s = state; s; s = s->parent.get()) chain.insert(chain.begin(), s);
    return chain;
}

}  // namespace

struct TaskScope::Finish {
    std::shared_ptr<Task> task;

    Finish(std::shared_ptr<Task> t) : task(std::move(t)) {}
    Finish(Finish&&) = default;
    Finish& operator=(Finish&&) = default;
    // Never called: the task's frame was dropped unfinished with its executor's context (a scope
    // nobody joined). It counts as ended, or the scope and its entry would hold each other for
    // good; the entry is kept, since its signal holds what the frame being dropped still uses.
    ~Finish() {
        if (!task) return;
        count_out(*task);
        keep_for_the_process(std::move(task));
    }

    void operator()(std::exception_ptr ep) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                log::debug(log_target::daemon, "task ended with an error", {{"error", e.what()}});
            } catch (...) {
            }
        }
        count_out(*task);
        // co_spawn's own handler lives in the signal and is let go once this step of the
        // coroutine's end is over, never from inside it.
        auto held = std::move(task);
        asio::post(held->executor, [held] {});
    }

    static void count_out(Task& task) {
        {
            std::lock_guard lock(task.scope->mutex);
            task.ended = true;
            task.scope->tasks.erase(task.where);
        }
        for (auto* s = task.scope.get(); s; s = s->parent.get()) {
            bool fire = false;
            {
                std::lock_guard lock(s->mutex);
                fire = --s->running == 0 && s->closed.load();
            }
            if (fire) s->ended.fire();
        }
    }
};

TaskScope::TaskScope() : state_(std::make_shared<State>()) {}

TaskScope::TaskScope(TaskScope& parent) : state_(std::make_shared<State>()) {
    state_->parent = parent.state_;
    std::lock_guard lock(parent.state_->mutex);
    std::erase_if(parent.state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    parent.state_->children.push_back(state_);
    // A scope made below a closed one starts closed.
    if (parent.state_->closed.load()) {
        state_->closed.store(true);
        state_->ended.fire();
    }
}

TaskScope::~TaskScope() { close(); }

bool TaskScope::spawn(asio::any_io_executor executor, asio::awaitable<void> task, Work work) {
    auto entry = std::make_shared<Task>();
    entry->executor = awaitable_group::runs_in_order(executor) ? executor : asio::make_strand(executor);
    entry->work = work;
    entry->scope = state_;
    {
        const auto chain = chain_of(state_.get());
        std::vector<std::unique_lock<std::mutex>> locks;
        for (auto* s : chain) locks.emplace_back(s->mutex);
        for (auto* s : chain)
            if (s->closed.load()) return false;
        for (auto* s : chain) ++s->running;
        entry->where = state_->tasks.insert(state_->tasks.end(), entry);
    }
    auto where = entry->executor;
    asio::co_spawn(where, std::move(task), asio::bind_cancellation_slot(entry->signal.slot(), Finish{entry}));
    bool cancel_now = false;
    {
        std::lock_guard lock(state_->mutex);
        entry->launched = true;
        cancel_now = entry->cancel_pending && !entry->ended;
    }
    if (cancel_now) entry->emit_cancel(entry);
    return true;
}

void TaskScope::close() { end(false); }

void TaskScope::cancel() { end(true); }

void TaskScope::end(bool requests_too) {
    std::vector<std::shared_ptr<State>> pending{state_};
    std::vector<std::shared_ptr<Task>> to_cancel;
    while (!pending.empty()) {
        auto s = std::move(pending.back());
        pending.pop_back();
        bool fire = false;
        {
            std::lock_guard lock(s->mutex);
            fire = !s->closed.exchange(true) && s->running == 0;
            for (auto& t : s->tasks) {
                if (t->work == Work::request && !requests_too) continue;
                if (t->cancel_pending) continue;
                t->cancel_pending = true;
                if (t->launched) to_cancel.push_back(t);
            }
            for (auto& c : s->children)
                if (auto child = c.lock()) pending.push_back(std::move(child));
        }
        if (fire) s->ended.fire();
    }
    for (auto& t : to_cancel) t->emit_cancel(t);
}

asio::awaitable<void> TaskScope::join() {
    auto state = state_;
    co_await state->ended.wait();
}

asio::awaitable<bool> TaskScope::join_for(std::chrono::steady_clock::duration limit) {
    auto state = state_;
    if (state->ended.fired()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = state->ended.wait();
    auto timing = timer.async_wait(asio::use_awaitable);
    co_await (std::move(waiting) || std::move(timing));
    co_return state->ended.fired();
}

bool TaskScope::closed() const { return state_->closed.load(); }

std::size_t TaskScope::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

TaskScope::Closed TaskScope::closed_flag() const { return Closed(state_); }

}  // namespace velk
