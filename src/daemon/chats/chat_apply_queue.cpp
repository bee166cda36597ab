/*
 * Runs queued work one item at a time through a single drain coroutine. push waits for a permit
 * before taking the mutex, and the first push to find `running_` false starts the drain. Both
 * sides change `running_` under the mutex that guards the queue, so no item slips in unnoticed as
 * the drain ends.
 */
#include "daemon/chats/chat_apply_queue.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::chats {

namespace asio = boost::asio;

asio::awaitable<void> ChatApplyQueue::push(asio::awaitable<void> work) {
    auto permit = co_await room_->acquire();
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(std::move(work), std::move(permit));
        start = !std::exchange(running_, true);
    }
    if (!start) co_return;
    auto executor = co_await asio::this_coro::executor;
    if (drains_.spawn(executor, drain(shared_from_this()), TaskScope::Work::request)) co_return;
    std::lock_guard lock(mutex_);
    // The drain was not started, so the flag is cleared to let a later push try again.
    running_ = false;
}

asio::awaitable<void> ChatApplyQueue::drain(std::shared_ptr<ChatApplyQueue> self) {
    for (;;) {
        // Lives for one round, so the permit is held until the work has finished: the item being
        // run still counts towards kCapacity.
        std::optional<std::pair<asio::awaitable<void>, AsyncSemaphore::Permit>> item;
        {
            std::lock_guard lock(self->mutex_);
            if (self->queue_.empty()) {
                self->running_ = false;
                co_return;
            }
            item.emplace(std::move(self->queue_.front()));
            self->queue_.pop_front();
        }
        try {
            co_await std::move(item->first);
        } catch (const std::exception& e) {
            log::warn(log_target::chats, "failed to apply replicated chat change", {{"error", e.what()}});
        }
    }
}

}  // namespace velk::chats
