/*
 * Gives each peer its own semaphore, made on first use; mutex_ guards only the map and is released
 * before the wait.
 */
#include "daemon/cluster/parts/forward_window.hpp"

namespace velk::cluster {

boost::asio::awaitable<ForwardWindow::Place> ForwardWindow::enter(Uuid peer) {
    std::shared_ptr<AsyncSemaphore> places;
    {
        std::lock_guard lock(mutex_);
        auto& slot = peers_[peer];
        if (!slot) slot = std::make_shared<AsyncSemaphore>(size_);
        places = slot;
    }
    co_return co_await places->acquire();
}

}  // namespace velk::cluster
