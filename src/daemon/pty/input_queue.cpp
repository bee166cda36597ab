#include "daemon/pty/input_queue.hpp"

namespace velk::session {

bool InputQueue::push(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return false;
        items_.push_back(std::move(bytes));
    }
    cv_.notify_one();
    return true;
}

std::optional<std::string> InputQueue::pop_coalesced() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    std::string out = std::move(items_.front());
    items_.pop_front();
    while (!items_.empty()) {
        out += items_.front();
        items_.pop_front();
    }
    return out;
}

void InputQueue::close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    items_.clear();
}

void InputQueue::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void InputQueue::drop_sender() {
    {
        std::lock_guard lock(mutex_);
        if (senders_ > 0) --senders_;
        if (senders_ > 0) return;
    }
    cv_.notify_all();
}

InputSender::InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {
    if (queue_) queue_->add_sender();
}

InputSender::InputSender(const InputSender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
}

InputSender& InputSender::operator=(const InputSender& other) {
    if (this != &other) {
        if (other.queue_) other.queue_->add_sender();
        release();
        queue_ = other.queue_;
    }
    return *this;
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
    if (this != &other) {
        release();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InputSender::~InputSender() { release(); }

void InputSender::release() {
    if (queue_) queue_->drop_sender();
    queue_.reset();
}

}  // namespace velk::session
