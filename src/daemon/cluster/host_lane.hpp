#pragma once
// What one peer link's messages ask of the daemon, run on the daemon's executor in the order the
// messages came, while the link reads on. Waiting a trip to the daemon for each message held a
// peer's burst of changes to a fraction of its speed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace velk::cluster {

class HostLane : public std::enable_shared_from_this<HostLane> {
public:
    // `host` runs the work while `owner` (what the work calls) lives; the one reader of the link
    // to `peer` waits on `reader`.
    HostLane(boost::asio::any_io_executor host, const boost::asio::any_io_executor& reader, std::size_t capacity,
             std::string peer, std::weak_ptr<const void> owner);

    // Queues `work` behind what is queued; waits only while the lane is full, so that a peer
    // faster than the daemon is held back by its link. `answers`: the work serves what the link
    // itself is asked or answered, which `answered` waits for.
    boost::asio::awaitable<void> push(boost::asio::awaitable<void> work, bool answers = false);
    // Whether anything is queued or running: what the reader serves itself at once now would
    // overtake it.
    bool busy();
    // Waits until the work queued with `answers` so far has run (not what came after it).
    boost::asio::awaitable<void> answered();

private:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    enum class Until { room, answered };
    boost::asio::awaitable<void> wait_until(Until until);
    // Holds the lane from its spawn: the link that owns it may end before it starts.
    static boost::asio::awaitable<void> drain(std::shared_ptr<HostLane> self);
    // The lock held: wakes the reader if it waits.
    void wake_reader();

    boost::asio::any_io_executor host_;
    std::size_t capacity_;
    std::string peer_;
    std::weak_ptr<const void> owner_;
    std::mutex mutex_;
    std::deque<boost::asio::awaitable<void>> queue_;
    bool running_ = false;
    bool reader_waits_ = false;
    // Work queued and work done (or dropped) so far, and the count at the last `answers` push.
    std::uint64_t queued_ = 0, done_ = 0, last_answers_ = 0;
    Signal signal_;
};

}  // namespace velk::cluster
