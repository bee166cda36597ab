/*
 * Joins a scope through a shared one-shot event: the core fires it on ending, and both joins wait
 * on it. The constructors hook this up before anything can be spawned. Exceptions that end tasks
 * are logged at debug level.
 */
#include "daemon/core/task_scope.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/one_shot.hpp"

namespace velk {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

void log_failure(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        log::debug(log_target::daemon, "task ended with an error", {{"error", e.what()}});
    } catch (...) {
    }
}

}  // namespace

TaskScope::TaskScope() : ended_(std::make_shared<OneShot>()) { watch(); }

TaskScope::TaskScope(TaskScope& parent) : ended_(std::make_shared<OneShot>()), core_(parent.core_) { watch(); }

void TaskScope::watch() {
    core_.on_failure(log_failure);
    core_.on_ended([ended = ended_] { ended->fire(); });
}

bool TaskScope::spawn(asio::any_io_executor executor, asio::awaitable<void> task, Work work) {
    // Each such task gets a strand of its own, so two tasks of one scope may still run at once.
    if (!awaitable_group::runs_in_order(executor)) executor = asio::make_strand(executor);
    return core_.spawn(std::move(executor), std::move(task), work);
}

asio::awaitable<void> TaskScope::join() {
    // The coroutine's own reference keeps the event alive if the scope goes meanwhile.
    auto ended = ended_;
    co_await ended->wait();
}

asio::awaitable<bool> TaskScope::join_for(std::chrono::steady_clock::duration limit) {
    auto ended = ended_;
    if (ended->fired()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto waiting = ended->wait();
    auto timing = timer.async_wait(asio::use_awaitable);
    co_await (std::move(waiting) || std::move(timing));
    // Asks the event, not which wait won: an end that coincides with the timeout still counts.
    co_return ended->fired();
}

}  // namespace velk
