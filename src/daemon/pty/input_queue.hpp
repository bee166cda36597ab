#pragma once
// The input queue of one pseudo-terminal: many producers, one consumer (the writer thread).
// A keystroke should not wait for a thread to wake: while nothing waits and the writer is idle,
// a push writes straight to the terminal; only what would block is left to the writer.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velk::pty {

class InputQueue {
public:
    InputQueue() = default;
    // `direct_fd`: the non-blocking descriptor the writer thread writes to, kept open by it
    // until it calls close_receiver().
    explicit InputQueue(int direct_fd) : direct_fd_(direct_fd) {}

    // False once the consumer has ended.
    bool push(std::string bytes);
    // Blocks for the next push, then appends every further push already waiting, in order.
    // Absent when the queue is empty and every sender is gone. The consumer is busy with what it
    // got until it calls again.
    std::optional<std::string> pop_coalesced();
    // Called by the consumer when it ends; later pushes fail.
    void close_receiver();

    void add_sender();
    void drop_sender();

private:
    // Lock held, writer idle, nothing queued: writes what it can of `bytes` at once and leaves
    // the rest (all of it when the terminal would block or has hung up) in `bytes`.
    void write_directly(std::string& bytes);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
    std::size_t senders_ = 0;
    bool receiver_closed_ = false;
    bool writer_busy_ = false;
    int direct_fd_ = -1;
};

// A sending end. Copies count as further senders; the queue reports disconnection to its
// consumer when the last one is destroyed.
class InputSender {
public:
    InputSender() = default;
    explicit InputSender(std::shared_ptr<InputQueue> queue);
    InputSender(const InputSender& other);
    InputSender& operator=(const InputSender& other);
    InputSender(InputSender&& other) noexcept = default;
    InputSender& operator=(InputSender&& other) noexcept;
    ~InputSender();

    // False when the writer has ended (or this sender is empty).
    bool push(std::string bytes) const { return queue_ && queue_->push(std::move(bytes)); }

private:
    void release();
    std::shared_ptr<InputQueue> queue_;
};

}  // namespace velk::pty
