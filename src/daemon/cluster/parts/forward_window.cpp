#include "daemon/cluster/parts/forward_window.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk::cluster {

namespace asio = boost::asio;

// A place is a value in the peer's channel: a sender waits while the channel is full, and each
// value taken out lets the longest waiter in.
asio::awaitable<ForwardWindow::Place> ForwardWindow::enter(const Uuid& peer) {
    std::shared_ptr<Places> places;
    {
        std::lock_guard lock(mutex_);
        auto& slot = peers_[peer];
        if (!slot) slot = std::make_shared<Places>(executor_, size_);
        places = slot;
    }
    co_await places->async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Place(std::move(places));
}

ForwardWindow::Place& ForwardWindow::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        leave();
        places_ = std::move(other.places_);
    }
    return *this;
}

void ForwardWindow::Place::leave() {
    if (auto places = std::move(places_)) places->try_receive([](boost::system::error_code) {});
}

}  // namespace velk::cluster
