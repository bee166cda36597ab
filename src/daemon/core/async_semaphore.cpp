#include "daemon/core/async_semaphore.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velk {

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Wake> wake;
    {
        std::lock_guard lock(mutex_);
        if (available_ > 0 && waiters_.empty()) {
            --available_;
            co_return Permit(shared_from_this());
        }
        wake = std::make_shared<Wake>(executor, 1);
        waiters_.push_back(wake);
    }
    try {
        // release() hands the permit over by waking this waiter, without raising `available_`.
        co_await wake->async_receive(boost::asio::use_awaitable);
    } catch (...) {
        std::unique_lock lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), wake);
        if (it != waiters_.end()) {
            waiters_.erase(it);
        } else {
            // Woken and cancelled at once: the permit it was given goes back.
            lock.unlock();
            release();
        }
        throw;
    }
    co_return Permit(shared_from_this());
}

void AsyncSemaphore::release() {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->try_send(boost::system::error_code{});
}

}  // namespace velk
