#include "daemon/pty/input_queue.hpp"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velk::pty {

namespace {

// A master whose terminal hung up takes writes and drops them: the hang-up is asked first.
bool hung_up(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR));
}

}  // namespace

void InputQueue::write_directly(std::string& bytes) {
    // No hang-up check on a keystroke's way: the reader closes the queue when the terminal's
    // output ends, which is how it learns of a hang-up, within moments of it.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (items_.empty()) {
            write_directly(bytes);
            if (bytes.empty()) return true;
            wake = true;
        }
        items_.push_back(std::move(bytes));
    }
    if (wake) wake_writer_();
    return true;
}

InputQueue::Written InputQueue::write_waiting(int& error) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.empty()) return Written::all;
    auto fail = [&](int err) {
        error = err;
        closed_ = true;
        items_.clear();
        front_done_ = 0;
        return Written::failed;
    };
    if (hung_up(fd_)) return fail(EIO);
    for (;;) {
        // Everything waiting goes in one write, in push order.
        std::vector<iovec> parts;
        parts.reserve(std::min<std::size_t>(items_.size(), IOV_MAX));
        for (auto& item : items_) {
            if (parts.size() == IOV_MAX) break;
            parts.push_back(iovec{item.data(), item.size()});
        }
        parts.front().iov_base = items_.front().data() + front_done_;
        parts.front().iov_len -= front_done_;
        ssize_t n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return Written::blocked;
        if (n < 0) return fail(errno);
        auto left = static_cast<std::size_t>(n) + front_done_;
        front_done_ = 0;
        while (!items_.empty() && left >= items_.front().size()) {
            left -= items_.front().size();
            items_.pop_front();
        }
        if (items_.empty()) return Written::all;
        // A large paste is cut by the terminal's buffer: the rest of it goes first next time.
        front_done_ = left;
    }
}

void InputQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
    front_done_ = 0;
}

bool InputQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace velk::pty
