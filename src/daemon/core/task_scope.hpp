#pragma once
// The coroutines an owner starts (a client connection, a session, the session table), ended with
// it and never detached. Two kinds:
// - a loop (a pump, a watch, a timer) is cancelled when the owner closes its scope;
// - a request is let finish: what it does must still happen when its asker has gone (a kill sent
//   just before a disconnect is still carried out and replicated).
// Both stay owned until they end. An owner's scope may belong to its own owner's (a connection's
// to the client endpoint's): what the owner leaves running is then waited for there, so the
// owner itself may go at once and the daemon's stop still joins it before the state it uses goes.
// The daemon's scope over util's core: it runs tasks on a strand where several threads would
// run them, can be joined, and logs the errors its tasks end with.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "util/awaitable.hpp"
#include "util/task_scope_core.hpp"

namespace velk {

class OneShot;

class TaskScope {
public:
    using Work = TaskScopeCore::Work;
    using Closed = TaskScopeCore::Closed;

    TaskScope();
    // A scope that is part of `parent`'s: the parent's close and cancel reach its tasks, its join
    // waits for them, and nothing starts here once the parent is closed.
    explicit TaskScope(TaskScope& parent);
    // Closes: the loops are cancelled, the requests run on, still owned by a parent scope.
    ~TaskScope() = default;
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Runs `task` on `executor`, or on a strand of it where several threads run it (a
    // cancellation then never meets the task mid-step). False once the scope (or a parent) is
    // closed: `task` never runs.
    bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task, Work work = Work::loop);

    // Starts nothing more and cancels the loops, of the scopes below too; the requests go on.
    void close() { core_.close(); }
    // Closes and cancels the requests as well: the daemon stops, nothing is waited for.
    void cancel() { core_.cancel(); }

    // Ends once the scope is closed and every task of it and of the scopes below has ended.
    boost::asio::awaitable<void> join();
    // The same, waiting at most `limit`: whether everything ended.
    boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit);

    bool closed() const { return core_.closed(); }
    // Tasks started and not yet ended, those of the scopes below included.
    std::size_t running() const { return core_.running(); }

    // Kept by a task that looks between its steps whether its owner has ended (a lane, which
    // finishes the request in hand and takes no other).
    Closed closed_flag() const { return core_.closed_flag(); }

private:
    void watch();

    // Fired once the core has ended; it outlives the scope for a task that ends after it.
    std::shared_ptr<OneShot> ended_;
    TaskScopeCore core_;
};

}  // namespace velk
