#include "daemon/pty/input_queue.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace velk::pty {

void InputQueue::write_directly(std::string& bytes) {
    // A terminal that hung up is the writer's to report.
    pollfd p{direct_fd_, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR))) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(direct_fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // would block, or failed: the writer retries and reports
    }
    bytes.erase(0, done);
}

bool InputQueue::push(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return false;
        if (direct_fd_ >= 0 && !writer_busy_ && items_.empty()) {
            write_directly(bytes);
            if (bytes.empty()) return true;
        }
        items_.push_back(std::move(bytes));
    }
    cv_.notify_one();
    return true;
}

std::optional<std::string> InputQueue::pop_coalesced() {
    std::unique_lock lock(mutex_);
    writer_busy_ = false;
    cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    writer_busy_ = true;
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

}  // namespace velk::pty
