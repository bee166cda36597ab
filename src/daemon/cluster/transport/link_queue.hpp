#pragma once
// A peer link's two outbound queues, the main one and one for session output, each of 256
// frames, and the wake-up of the link's writer, which empties the main queue first.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <functional>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

using FrameChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, PeerFrame)>;

enum class Enqueued { queued, full, closed, timed_out };

struct LinkQueue {
    explicit LinkQueue(const boost::asio::any_io_executor& executor);

    // Queues at once or not at all.
    Enqueued try_push(PeerFrame frame, bool output);
    // A heartbeat for the writer telling `period`, unless it is finishing; one that finds the
    // queue full is not needed, the writer being busy.
    void beat(std::chrono::seconds period);
    // Waits up to `wait` for room.
    boost::asio::awaitable<Enqueued> push_within(PeerFrame frame, bool output,
                                                 std::chrono::steady_clock::duration wait);
    // Waits for room as long as the link lives (session output keeps its order and its pace).
    boost::asio::awaitable<bool> push_waiting(PeerFrame frame, bool output);
    // The next frame for the writer, main queue first; nothing once the link is closed. When it
    // finds both queues empty after a drop, `drained` runs first (and may queue more).
    boost::asio::awaitable<std::optional<PeerFrame>> next(std::function<void()> drained = {});
    void close();
    bool is_open() const { return !closed_; }
    // The writer sends what is queued and then ends (the link gave way to another connection);
    // what is queued later is dropped.
    void finish() {
        finishing_ = true;
        wake();
    }
    bool finishing() const { return finishing_; }

    // A message was dropped for want of room since the writer last found the queue empty.
    std::atomic<bool> shed{false};

    FrameChannel main;
    FrameChannel output;

private:
    using Ready = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    FrameChannel& channel(bool out) { return out ? output : main; }
    void wake() { ready_.try_send(boost::system::error_code{}); }
    Enqueued landed();
    void drop_queued();
    Ready ready_;
    std::atomic<bool> finishing_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> ended_{false};  // the writer, finishing, found nothing left
};

}  // namespace velk::cluster
