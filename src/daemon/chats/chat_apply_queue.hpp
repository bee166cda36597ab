#pragma once
// A peer's chat changes and its snapshot's chats, stored one after another in the order they came
// from every link, apart from the links' lanes: a chat copy's workspace files take a busy disk a
// while to write and sync, and nothing else a link carries waits on chats (no chat request is
// forwarded to another node). Queuing waits only while the queue is full, so a peer faster than
// the disk is still held back by its link.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/awaitable.hpp"

namespace velk::chats {

class ChatApplyQueue : public std::enable_shared_from_this<ChatApplyQueue> {
public:
    static constexpr std::size_t kCapacity = 256;

    // Queues `work` behind what is queued, run on the executor of the first caller that finds the
    // queue idle.
    boost::asio::awaitable<void> push(boost::asio::awaitable<void> work);

private:
    static boost::asio::awaitable<void> drain(std::shared_ptr<ChatApplyQueue> self);

    std::shared_ptr<AsyncSemaphore> room_ = std::make_shared<AsyncSemaphore>(kCapacity);
    std::mutex mutex_;
    std::deque<std::pair<boost::asio::awaitable<void>, AsyncSemaphore::Permit>> queue_;
    bool running_ = false;
    // The drain, which stores what peers send until the last link has gone: it ends with the queue.
    TaskScope drains_;
};

}  // namespace velk::chats
