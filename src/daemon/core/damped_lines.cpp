#include "daemon/core/damped_lines.hpp"

#include <boost/asio/steady_timer.hpp>

#include <utility>

namespace velk {

namespace asio = boost::asio;

void DampedLines::note(const asio::any_io_executor& executor, const std::string& key, Write write) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = open_.find(key); it != open_.end()) {
            it->second = Window{it->second.held + 1, std::move(write)};
            return;
        }
        open_.emplace(key, Window{});
    }
    write(1);
    wait_window(executor, key);
}

void DampedLines::wait_window(asio::any_io_executor executor, const std::string& key) {
    auto timer = std::make_shared<asio::steady_timer>(executor, interval_);
    timer->async_wait([self = shared_from_this(), timer, executor, key](boost::system::error_code ec) {
        if (!ec) self->window_ended(executor, key);
    });
}

void DampedLines::window_ended(const asio::any_io_executor& executor, const std::string& key) {
    Window held;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(key);
        if (it == open_.end()) return;
        if (it->second.held == 0) {
            open_.erase(it);
            return;
        }
        held = std::exchange(it->second, Window{});
    }
    // Another interval follows the line: a key that goes on firing gets one line for each.
    held.last(held.held);
    wait_window(executor, key);
}

}  // namespace velk
