#include "daemon/cluster/transport/pre_hello_failures.hpp"

#include <boost/asio/steady_timer.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

void emit(const std::string& why, const std::string& addr, const std::string& error, std::size_t count) {
    const std::string line = "incoming peer connection failed: " + why;
    if (error.empty())
        log::warn(log_target::cluster_transport, line, {{"addr", addr}, {"count", count}});
    else
        log::warn(log_target::cluster_transport, line, {{"addr", addr}, {"count", count}, {"error", error}});
}

}  // namespace

void PreHelloFailures::failed(const asio::any_io_executor& executor, const std::string& source, const std::string& addr,
                              const std::string& why, const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        if (auto it = open_.find(source); it != open_.end()) {
            it->second = Window{it->second.held + 1, why, addr, error};
            return;
        }
        open_.emplace(source, Window{});
    }
    emit(why, addr, error, 1);
    wait_window(executor, source);
}

void PreHelloFailures::wait_window(asio::any_io_executor executor, const std::string& source) {
    auto timer = std::make_shared<asio::steady_timer>(executor, interval_);
    timer->async_wait([self = shared_from_this(), timer, executor, source](boost::system::error_code ec) {
        if (!ec) self->window_ended(executor, source);
    });
}

void PreHelloFailures::window_ended(const asio::any_io_executor& executor, const std::string& source) {
    Window held;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(source);
        if (it == open_.end()) return;
        if (it->second.held == 0) {
            open_.erase(it);
            return;
        }
        held = std::exchange(it->second, Window{});
    }
    // Another interval follows the line: a source that goes on failing gets one line for each.
    emit(held.why, held.addr, held.error, held.held);
    wait_window(executor, source);
}

}  // namespace velk::cluster
