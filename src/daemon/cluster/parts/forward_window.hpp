#pragma once
// How many forwarded requests wait on one peer's answers at a time. Each answer, and the news of
// the change it made, take places in that peer's queue back to this node: with no bound, a client
// that pipelined thousands of requests filled it, and the peer cut the link on everyone who used
// it. A request past the bound waits here, unsent, for one before it to end.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/core/async_semaphore.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {

class ForwardWindow {
public:
    explicit ForwardWindow(std::size_t size) : size_(size) {}

    // A request's place, given back when it is dropped.
    using Place = AsyncSemaphore::Permit;

    // Waits, first come first served, until fewer than `size` requests to `peer` hold a place.
    boost::asio::awaitable<Place> enter(Uuid peer);

private:
    std::size_t size_;
    std::mutex mutex_;
    std::map<Uuid, std::shared_ptr<AsyncSemaphore>> peers_;
};

}  // namespace velk::cluster
