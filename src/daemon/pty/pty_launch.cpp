#include "daemon/pty/pty_launch.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/pty/pty_log.hpp"
#include "util/error.hpp"

namespace velk::pty {
namespace asio = boost::asio;

namespace {

// Shared between the waiting coroutine and the blocking job.
struct Launch {
    std::mutex mutex;
    std::optional<PtyHandle> handle;
    std::exception_ptr error;
    bool done = false;
    bool abandoned = false;
    // Thread-safe wake-up of the waiting coroutine; the timer stays on the coroutine's side.
    std::optional<asio::experimental::concurrent_channel<void(boost::system::error_code)>> finished;
};

// On the blocking pool: waits for the program's exec, which has run meanwhile.
void confirm_in_pool(const std::shared_ptr<Launch>& launch, PtyHandle handle) {
    std::exception_ptr error;
    try {
        handle.confirm_started();
    } catch (const Error&) {
        error = std::current_exception();
    } catch (const std::exception& e) {
        error = std::make_exception_ptr(Error::with_context("spawn_blocking failed", e));
    }
    std::lock_guard lock(launch->mutex);
    if (launch->abandoned) {
        // Nobody waits any more: the program must not run on without a session.
        if (!error) {
            kill_pty_tree(handle);
            start_pty_exit_watch(handle.take_exit_watch(), [](auto) {});
        }
        return;
    }
    if (!error) launch->handle = std::move(handle);
    launch->error = error;
    launch->done = true;
    launch->finished->try_send(boost::system::error_code{});
}

}  // namespace

asio::awaitable<PtyHandle> spawn_pty_within(asio::any_io_executor blocking, PtySpawnRequest request,
                                            std::chrono::steady_clock::duration limit) {
    const std::string command = full_command_text(request.command, request.args);
    const std::string working_dir = request.working_dir;
    pty_log::emit(pty_log::Level::debug, "PTY spawn requested", {{"command", command}, {"working_dir", working_dir}});

    // Up to the exec everything is quick, and done here; only the wait for the exec, which
    // runs meanwhile, goes to the pool.
    std::optional<PtyHandle> started;
    try {
        started.emplace(PtyHandle::start_pty(std::move(request)));
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error::with_context("spawn_blocking failed", e);
    }
    auto launch = std::make_shared<Launch>();
    auto executor = co_await asio::this_coro::executor;
    launch->finished.emplace(executor, 1);
    asio::steady_timer deadline(executor, limit);
    asio::post(blocking,
               [launch, handle = std::move(*started)]() mutable { confirm_in_pool(launch, std::move(handle)); });

    using namespace velk::awaitable_operators;
    boost::system::error_code ec1, ec2;
    co_await (launch->finished->async_receive(asio::redirect_error(asio::use_awaitable, ec1)) ||
              deadline.async_wait(asio::redirect_error(asio::use_awaitable, ec2)));
    std::unique_lock lock(launch->mutex);
    // The channel belongs to this coroutine's loop, which may be gone when the job lets go of
    // the launch: it never ends on the pool. The job touches it only before `done` (and not at
    // all once the launch is abandoned).
    launch->finished.reset();
    // A result that is ready when the deadline fires still wins.
    if (!launch->done) {
        launch->abandoned = true;
        lock.unlock();
        pty_log::emit(pty_log::Level::error, "PTY spawn timed out after 60s - system overloaded",
                      {{"command", command}, {"working_dir", working_dir}});
        throw Error("PTY spawn timed out - system may be overloaded");
    }
    if (launch->error) std::rethrow_exception(launch->error);
    co_return std::move(*launch->handle);
}

asio::awaitable<PtyHandle> spawn_pty_async(asio::any_io_executor blocking, PtySpawnRequest request) {
    co_return co_await spawn_pty_within(blocking, std::move(request), std::chrono::hours(24 * 365 * 100));
}

}  // namespace velk::pty
