#include "util/task_scope_core.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <vector>

namespace velk {

namespace asio = boost::asio;

struct TaskScopeCore::Task {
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

    // On the task's own executor, so it never meets the task mid-step there.
    void emit_cancel(const std::shared_ptr<Task>& self) {
        asio::post(executor, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
};

struct TaskScopeCore::Closed::State {
    mutable std::mutex mutex;
    std::atomic<bool> closed{false};
    std::shared_ptr<State> parent;
    std::vector<std::weak_ptr<State>> children;
    std::list<std::shared_ptr<Task>> tasks;
    // Tasks of this scope and of those below it.
    std::size_t running = 0;
    // Closed with nothing running: nothing starts after that.
    bool ended = false;
    std::function<void()> on_ended;
    std::atomic<void (*)(std::exception_ptr)> failed{nullptr};

    // Under the lock: whether it has just ended, with what is to be told of it.
    bool take_end(std::function<void()>& tell) {
        if (ended || !closed.load() || running != 0) return false;
        ended = true;
        tell = std::move(on_ended);
        return true;
    }
};

bool TaskScopeCore::Closed::operator()() const { return state_->closed.load(); }

namespace {

// `state` and its parents, the outermost first: the order their locks are taken in.
template <typename State>
std::vector<State*> chain_of(State* state) {
    std::vector<State*> chain;
    for (auto* s = state; s; s = s->parent.get()) chain.insert(chain.begin(), s);
    return chain;
}

// What a task whose frame was dropped unfinished with its executor's context still uses: kept,
// and reachable, for the rest of the process.
void keep_for_the_process(std::shared_ptr<void> kept) {
    static std::mutex mutex;
    static auto* kept_all = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept_all->push_back(std::move(kept));
}

void tell(std::function<void()>& ended) {
    if (ended) ended();
}

}  // namespace

struct TaskScopeCore::Finish {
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
        if (auto* failed = task->scope->failed.load(); ep && failed) failed(ep);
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
            std::function<void()> ended;
            bool now = false;
            {
                std::lock_guard lock(s->mutex);
                --s->running;
                now = s->take_end(ended);
            }
            if (now) tell(ended);
        }
    }
};

TaskScopeCore::TaskScopeCore() : state_(std::make_shared<State>()) {}

TaskScopeCore::TaskScopeCore(TaskScopeCore& parent) : state_(std::make_shared<State>()) {
    state_->parent = parent.state_;
    std::lock_guard lock(parent.state_->mutex);
    std::erase_if(parent.state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    parent.state_->children.push_back(state_);
    if (parent.state_->closed.load()) {
        state_->closed.store(true);
        state_->ended = true;
    }
}

TaskScopeCore::~TaskScopeCore() { close(); }

bool TaskScopeCore::spawn(asio::any_io_executor executor, asio::awaitable<void> task, Work work) {
    auto entry = std::make_shared<Task>();
    entry->executor = std::move(executor);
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

void TaskScopeCore::close() { end(false); }

void TaskScopeCore::cancel() { end(true); }

void TaskScopeCore::end(bool requests_too) {
    std::vector<std::shared_ptr<State>> pending{state_};
    std::vector<std::shared_ptr<Task>> to_cancel;
    std::vector<std::function<void()>> ended;
    while (!pending.empty()) {
        auto s = std::move(pending.back());
        pending.pop_back();
        {
            std::lock_guard lock(s->mutex);
            s->closed.store(true);
            if (std::function<void()> tell_it; s->take_end(tell_it)) ended.push_back(std::move(tell_it));
            for (auto& t : s->tasks) {
                if (t->work == Work::request && !requests_too) continue;
                if (t->cancel_pending) continue;
                t->cancel_pending = true;
                if (t->launched) to_cancel.push_back(t);
            }
            for (auto& c : s->children)
                if (auto child = c.lock()) pending.push_back(std::move(child));
        }
    }
    for (auto& e : ended) tell(e);
    for (auto& t : to_cancel) t->emit_cancel(t);
}

bool TaskScopeCore::closed() const { return state_->closed.load(); }

std::size_t TaskScopeCore::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->running;
}

void TaskScopeCore::on_ended(std::function<void()> ended) {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->ended) {
            state_->on_ended = std::move(ended);
            return;
        }
    }
    tell(ended);
}

void TaskScopeCore::on_failure(void (*failed)(std::exception_ptr)) { state_->failed.store(failed); }

TaskScopeCore::Closed TaskScopeCore::closed_flag() const { return Closed(state_); }

}  // namespace velk
