#pragma once
// A connection's outbound queue and its single writer: producers queue without waiting; the
// writer sends one message at a time and, when the client falls far behind, sheds session
// output first, then pushed events; a reply is never shed: the client is disconnected instead.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "daemon/net/client_socket.hpp"
#include "daemon/rpc/async_queue.hpp"
#include "util/awaitable.hpp"

namespace velk::rpc {

inline constexpr std::size_t kWriterBacklogLimit = 4096;
// While this many items wait for the writer, the connection takes no more session output.
inline constexpr std::uint64_t kOutboundPauseAt = 1024;
inline constexpr std::uint8_t kOutputFrameType = 0x01;
// While this many bytes wait, the connection takes no more session output: the rest waits in the
// session's ring.
inline constexpr std::uint64_t kOutboundBytePauseAt = 1ull << 20;

// What waits for one connection's writer, shared by its senders and the writer. What it holds is
// counted in the connection's budget, where each item is held until it is written: an answer in
// the room it was made in, anything else taken as it is queued.
struct OutboundLoad {
    std::atomic<std::uint64_t> items{0};
    std::atomic<std::uint64_t> bytes{0};
    // Bytes below which the connection takes session output again (its link's window).
    std::atomic<std::uint64_t> output_window{kOutboundBytePauseAt};
    // Set once by the connection before anything is queued.
    std::shared_ptr<MemoryBudget> budget;
    // Ends the connection (set once by it): what an answer holding the oversize room's turn past
    // its time is cut by.
    std::function<void()> cut;
    // The writer has ended: nothing more is sent, and no answer is worth waiting room for.
    std::atomic<bool> ended{false};
};

struct OutboundItem {
    bool is_output_frame = false;  // binary, not empty, first byte 0x01
    net::WsMessage message;
    // An event the client did not ask for: shed after session output, before any reply.
    bool is_push = false;
    // What it holds of the connection's budget until it is written or dropped.
    MemoryHold held{};
};

// The failure of a send, or nothing on success.
using SendStatus = std::optional<std::string>;

class OutboundSender {
public:
    OutboundSender() = default;
    OutboundSender(QueueSender<OutboundItem> tx, std::shared_ptr<OutboundLoad> pending)
        : tx_(std::move(tx)), pending_(std::move(pending)) {}

    // Never waits. Fails with "ws writer task closed" once the writer has ended. Without
    // `wake_writer` the writer takes it at the next wake_writer() or queued message. `room`: what
    // it was made in (an answer's), grown to its size whatever the room; without one its bytes
    // are taken as it is queued.
    SendStatus queue_ws_message(net::WsMessage message, bool wake_writer = true, MemoryHold room = {}) const;
    // The same, except that a data message leaves through `socket` at once (its send_now) while
    // the writer waits with nothing queued, and takes no turn of the writer. Only on the
    // writer's executor.
    SendStatus send_ws_message(net::WsMessage message, net::ClientSocket& socket, bool wake_writer = true) const;
    void wake_writer() const {
        if (tx_) tx_.wake();
    }
    // Queues a pushed event (a text message), which a client far behind may lose before any
    // reply; "websocket send error: " + cause on failure.
    SendStatus push_ws_text(net::WsMessage text) const;
    // Queues one text message; "websocket send error: " + cause on failure.
    SendStatus send_ws_text(std::string text, MemoryHold room = {}) const;

    std::uint64_t pending() const { return pending_ ? pending_->items.load(std::memory_order_relaxed) : 0; }
    std::uint64_t pending_bytes() const { return pending_ ? pending_->bytes.load(std::memory_order_relaxed) : 0; }
    const std::shared_ptr<OutboundLoad>& pending_counter() const { return pending_; }
    void reset() { tx_.reset(); }

private:
    SendStatus queue(OutboundItem item, bool wake_writer = true, net::ClientSocket* now = nullptr) const;

    QueueSender<OutboundItem> tx_;
    std::shared_ptr<OutboundLoad> pending_;
};

// The writer's local queue: at most kWriterBacklogLimit items; the excess is shed, the oldest
// output frame first, else the oldest pushed event. When only replies are left to shed, nothing
// is: the backlog is over its limit and the writer ends the connection.
class WriterBacklog {
public:
    // Appends `item`; returns how many items were shed to stay within the limit.
    std::size_t push(OutboundItem item);
    bool over_limit() const { return items_.size() > kWriterBacklogLimit; }
    std::optional<OutboundItem> pop();
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::deque<OutboundItem>& items() const { return items_; }
    // Bytes of the items shed since the last call.
    std::uint64_t take_shed_bytes() { return std::exchange(shed_bytes_, 0); }
    // Pushed events shed since the last call.
    std::size_t take_shed_pushes() { return std::exchange(shed_pushes_, 0); }

private:
    std::deque<OutboundItem> items_;
    std::uint64_t shed_bytes_ = 0;
    std::size_t shed_pushes_ = 0;
    std::size_t output_frames_ = 0;
    std::size_t pushes_ = 0;
};

struct Outbound {
    OutboundSender sender;
    QueueReceiver<OutboundItem> receiver;
};
Outbound make_outbound();

// Runs until every sender is gone (after sending what is left) or a send fails; then closes
// the socket. Must run on the socket's executor. `on_drained` runs whenever the pending count
// falls below kOutboundPauseAt, so a connection that paused its output resumes at once.
boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<net::ClientSocket> socket,
                                            QueueReceiver<OutboundItem> receiver, std::shared_ptr<OutboundLoad> pending,
                                            std::string peer, std::function<void()> on_drained = nullptr);

}  // namespace velk::rpc
