#pragma once
// The input queue of one pseudo-terminal: many producers, and the terminal's event loop as the
// writer. A keystroke should not wait for a loop to wake: while nothing waits, a push writes
// straight to the terminal; only what the terminal cannot take yet is left to the loop. A master
// whose terminal hung up takes writes and drops them: its reader closes the queue once the
// terminal's output has ended.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/lazy_deque.hpp"

namespace velk::pty {

class InputQueue {
public:
    // `fd`: the terminal's non-blocking master, open for the queue's life; `wake_writer` is
    // called (without the lock) when input waits for the terminal to take more.
    InputQueue(int fd, std::function<void()> wake_writer) : fd_(fd), wake_writer_(std::move(wake_writer)) {}

    // False once the queue is closed. Bytes of one push are written whole and in push order.
    bool push(std::string bytes);

    enum class Written { all, blocked, failed };
    // For the writer, once the terminal can take more: writes everything waiting as one write,
    // in push order. `blocked`: some still waits (wait for the terminal again). `failed`: the
    // terminal hung up or refused the write (`error` says why); the queue is closed.
    Written write_waiting(int& error);

    // Later pushes fail; what waits is dropped.
    void close();
    bool closed() const;

private:
    // Lock held, nothing waiting: writes what the terminal takes of `bytes` at once and leaves the
    // rest in `bytes` (all of it when the terminal would block).
    void write_directly(std::string& bytes);

    const int fd_;
    const std::function<void()> wake_writer_;
    mutable std::mutex mutex_;
    LazyDeque<std::string> items_;
    std::size_t front_done_ = 0;  // bytes of items_.front() already written
    bool closed_ = false;
};

// A sending end; copies share the queue.
class InputSender {
public:
    InputSender() = default;
    explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}

    // False when the queue is closed (or this sender is empty).
    bool push(std::string bytes) const { return queue_ && queue_->push(std::move(bytes)); }

private:
    std::shared_ptr<InputQueue> queue_;
};

}  // namespace velk::pty
