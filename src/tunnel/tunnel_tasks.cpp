#include "tunnel/tunnel_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <list>
#include <mutex>
#include <vector>

namespace velk::tunnel {

namespace asio = boost::asio;

struct TunnelTasks::Task {
    asio::any_io_executor executor;
    asio::cancellation_signal signal;
    std::list<std::shared_ptr<Task>>::iterator where;
    // Under the owner's lock: co_spawn has bound the signal (an emit before it would race the
    // binding), a cancel came before that.
    bool launched = false;
    bool cancel_pending = false;

    static void emit_cancel(const std::shared_ptr<Task>& task) {
        asio::post(task->executor, [task] { task->signal.emit(asio::cancellation_type::terminal); });
    }
};

struct TunnelTasks::State {
    mutable std::mutex mutex;
    bool cancelled = false;
    std::list<std::shared_ptr<Task>> tasks;
};

namespace {

// A task whose frame was dropped unfinished with its executor's context: its entry holds what
// the frame being dropped still uses, so it is kept, and reachable, for the rest of the process.
void keep_for_the_process(std::shared_ptr<void> kept) {
    static std::mutex mutex;
    static auto* kept_all = new std::vector<std::shared_ptr<void>>();
    std::lock_guard lock(mutex);
    kept_all->push_back(std::move(kept));
}

}  // namespace

struct TunnelTasks::Finish {
    std::shared_ptr<State> state;
    std::shared_ptr<Task> task;

    Finish(std::shared_ptr<State> s, std::shared_ptr<Task> t) : state(std::move(s)), task(std::move(t)) {}
    Finish(Finish&&) = default;
    Finish& operator=(Finish&&) = default;
    // Never called: the owner and the entry would otherwise hold each other for good.
    ~Finish() {
        if (!task) return;
        count_out();
        keep_for_the_process(std::move(task));
    }

    void count_out() {
        std::lock_guard lock(state->mutex);
        state->tasks.erase(task->where);
    }

    void operator()(std::exception_ptr) {
        count_out();
        // The signal holds co_spawn's own handler: let go once this step is over, not inside it.
        auto held = std::move(task);
        asio::post(held->executor, [held] {});
    }
};

TunnelTasks::TunnelTasks() : state_(std::make_shared<State>()) {}

TunnelTasks::~TunnelTasks() { cancel(); }

bool TunnelTasks::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
    auto entry = std::make_shared<Task>();
    entry->executor = executor;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return false;
        entry->where = state_->tasks.insert(state_->tasks.end(), entry);
    }
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(entry->signal.slot(), Finish{state_, entry}));
    bool cancel_now = false;
    {
        std::lock_guard lock(state_->mutex);
        entry->launched = true;
        cancel_now = entry->cancel_pending;
    }
    if (cancel_now) Task::emit_cancel(entry);
    return true;
}

void TunnelTasks::cancel() {
    std::vector<std::shared_ptr<Task>> to_cancel;
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
        for (auto& t : state_->tasks) {
            if (t->cancel_pending) continue;
            t->cancel_pending = true;
            if (t->launched) to_cancel.push_back(t);
        }
    }
    for (auto& t : to_cancel) Task::emit_cancel(t);
}

std::size_t TunnelTasks::running() const {
    std::lock_guard lock(state_->mutex);
    return state_->tasks.size();
}

}  // namespace velk::tunnel
