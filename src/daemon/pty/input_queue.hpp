#pragma once
// The input queue of one pseudo-terminal: many producers, one consumer (the writer thread).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velk::session {

class InputQueue {
public:
    // False once the consumer has ended.
    bool push(std::string bytes);
    // Blocks for the next push, then appends every further push already waiting, in order.
    // Absent when the queue is empty and every sender is gone.
    std::optional<std::string> pop_coalesced();
    // Called by the consumer when it ends; later pushes fail.
    void close_receiver();

    void add_sender();
    void drop_sender();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> items_;
    std::size_t senders_ = 0;
    bool receiver_closed_ = false;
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

}  // namespace velk::session
