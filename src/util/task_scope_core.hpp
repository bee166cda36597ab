#pragma once
// What a task scope is made of, below the daemon: the coroutines an owner starts, each owned until
// it ends and never detached. A loop is cancelled when its scope closes; a request is let finish
// and is cancelled only with the scope. A scope may belong to a parent's: the parent's close and
// cancel reach its tasks, and the parent has not ended while they run. The one part of util built
// on Asio: the layers kept free of it never include this.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "util/awaitable.hpp"

namespace velk {

class TaskScopeCore {
public:
    enum class Work { loop, request };

    TaskScopeCore();
    // A scope that is part of `parent`'s; one made below a closed scope starts closed.
    explicit TaskScopeCore(TaskScopeCore& parent);
    // Closes: the loops are cancelled, the requests run on.
    ~TaskScopeCore();
    TaskScopeCore(const TaskScopeCore&) = delete;
    TaskScopeCore& operator=(const TaskScopeCore&) = delete;

    // Runs `task` on `executor`; a cancel is emitted there too. False once the scope (or a
    // parent) is closed: `task` never runs.
    bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, Work work = Work::loop);
    // Starts nothing more and cancels the loops, of the scopes below too; the requests go on.
    void close();
    // Closes and cancels the requests as well.
    void cancel();

    bool closed() const;
    // Tasks started and not yet ended, those of the scopes below included.
    std::size_t running() const;

    // `ended` is called once, when the scope is closed and nothing of it or of the scopes below
    // runs (at once when that is so already), on the thread that saw it.
    void on_ended(std::function<void()> ended);
    // `failed` is told of each task of this scope that ended with an exception.
    void on_failure(void (*failed)(std::exception_ptr));

    // Kept by a task that looks between its steps whether its owner has ended.
    class Closed {
    public:
        bool operator()() const;

    private:
        friend class TaskScopeCore;
        struct State;
        explicit Closed(std::shared_ptr<const State> state) : state_(std::move(state)) {}
        std::shared_ptr<const State> state_;
    };
    Closed closed_flag() const;

private:
    struct Task;
    struct Finish;
    using State = Closed::State;
    void end(bool requests_too);

    std::shared_ptr<State> state_;
};

}  // namespace velk
