#pragma once
// What one peer link's messages ask of the daemon, run on the daemon's executor in the order the
// messages came, while the link reads on. Waiting a trip to the daemon for each message held a
// peer's burst of changes to a fraction of its speed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/core/task_scope.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

class HostLane : public std::enable_shared_from_this<HostLane> {
public:
    // `host` runs the work while `owner` (what the work calls) lives, in a scope below `tasks`
    // (the owner's): once that closes, the lane finishes the work in hand and takes no other.
    // The one reader of the link to `peer` waits on `reader`.
    HostLane(boost::asio::any_io_executor host, const boost::asio::any_io_executor& reader, std::size_t capacity,
             std::string peer, std::weak_ptr<const void> owner, TaskScope& tasks);

    // Queues `work` behind what is queued; waits only while the lane is full, so that a peer
    // faster than the daemon is held back by its link.
    boost::asio::awaitable<void> push(boost::asio::awaitable<void> work);
    // Waits until everything queued has run: a message the link serves itself must not
    // overtake the ones before it.
    boost::asio::awaitable<void> idle();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    boost::asio::awaitable<void> wait_until(bool want_idle);
    // Holds the lane from its spawn: the link that owns it may end before it starts.
    static boost::asio::awaitable<void> drain(std::shared_ptr<HostLane> self);
    // The lock held: nothing runs any more; wakes the reader if it waits.
    void stop_running();
    // The lock held: wakes the reader if it waits.
    void wake_reader();

    boost::asio::any_io_executor host_;
    std::size_t capacity_;
    std::string peer_;
    std::weak_ptr<const void> owner_;
    TaskScope tasks_;
    std::mutex mutex_;
    std::deque<boost::asio::awaitable<void>> queue_;
    bool running_ = false;
    bool reader_waits_ = false;
    Signal signal_;
};

}  // namespace velk::cluster
