/*
 * Provides the single shared NotesRuntime, the choice of executor for transfers and the timed
 * waits behind its two wake-ups.
 */
#include "daemon/notes/notes_runtime.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::notes {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

std::shared_ptr<NotesRuntime> notes_runtime() {
    // Built on the first call, which the language makes thread-safe; later calls share the same
    // object.
    static const auto runtime = std::make_shared<NotesRuntime>(blocking_pool().get_executor());
    return runtime;
}

asio::any_io_executor NotesRuntime::transfer_executor() const {
    // The module may set or clear the pointer from another thread meanwhile.
    std::lock_guard lock(mutex_);
    if (transfer_runtime_) return transfer_runtime_->executor();
    return blocking_pool().get_executor();
}

asio::awaitable<bool> NotesRuntime::wait_raised(Lasting<Wake> wake, std::chrono::steady_clock::duration timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    boost::system::error_code timer_ec, recv_ec;
    // The timer is index 0 and the receive index 1, so a timeout gives false. A closed channel
    // also ends the receive, but with an error, and gives false as well.
    auto result = co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)) ||
                            wake->async_receive(asio::redirect_error(asio::use_awaitable, recv_ec)));
    co_return result.index() == 1 && !recv_ec;
}

asio::awaitable<bool> NotesRuntime::wait_resync(std::chrono::steady_clock::duration timeout) {
    return wait_raised(resync_, timeout);
}

asio::awaitable<bool> NotesRuntime::wait_look(std::chrono::steady_clock::duration timeout) {
    return wait_raised(look_, timeout);
}

}  // namespace velk::notes
