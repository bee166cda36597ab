#pragma once
// How many forwarded requests wait on one peer's answers at a time. Each answer, and the news of
// the change it made, take places in that peer's queue back to this node: with no bound, a client
// that pipelined thousands of requests filled it, and the peer cut the link on everyone who used
// it. A request past the bound waits here, unsent, for one before it to end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "util/uuid.hpp"

namespace velk::cluster {

class ForwardWindow {
    using Places = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    ForwardWindow(boost::asio::any_io_executor executor, std::size_t size) : executor_(std::move(executor)), size_(size) {}

    // A request's place, given back when it is dropped.
    class Place {
    public:
        Place() = default;
        explicit Place(std::shared_ptr<Places> places) : places_(std::move(places)) {}
        Place(Place&&) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place() { leave(); }

    private:
        void leave();
        std::shared_ptr<Places> places_;
    };

    // Waits, first come first served, until fewer than `size` requests to `peer` hold a place.
    boost::asio::awaitable<Place> enter(const Uuid& peer);

private:
    boost::asio::any_io_executor executor_;
    std::size_t size_;
    std::mutex mutex_;
    std::map<Uuid, std::shared_ptr<Places>> peers_;
};

}  // namespace velk::cluster
