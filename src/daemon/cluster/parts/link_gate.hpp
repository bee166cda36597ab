#pragma once
// When a peer link is read: while it has as many of the peer's requests at work here as one link
// may (read and not yet answered), it is not read further until one is answered: its socket
// fills and the peer's sends wait, as on a flow-controlled stream. For a while at most: then one
// more message is read, so that two nodes that each wait for the other to read go on (each reads
// what the other is stuck writing), and a request read so is refused at once. What the link reads
// takes its room of the peer's budget as it reads it (frame_room.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

class LinkGate : public std::enable_shared_from_this<LinkGate> {
public:
    using Clock = std::chrono::steady_clock;

    // `budget`: the peer's, which the link's requests hold. `requests`: how many of the peer's
    // requests a link may have at work.
    static std::shared_ptr<LinkGate> make(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget,
                                          std::size_t requests);
    LinkGate(const LinkGate&) = delete;
    LinkGate& operator=(const LinkGate&) = delete;

    // A request at work for the link, until it goes (its answer is queued, or given up).
    class Request {
    public:
        Request() = default;
        explicit Request(std::shared_ptr<LinkGate> gate) : gate_(std::move(gate)) {}
        Request(Request&& other) noexcept = default;
        Request& operator=(Request&& other) noexcept;
        ~Request() { reset(); }
        void reset();

    private:
        std::shared_ptr<LinkGate> gate_;
    };
    // Nothing when the link has as many at work as it may already (one the gate let through once
    // its wait ran out).
    std::optional<Request> begin_request();
    std::size_t requests() const { return requests_.load(); }

    // Whether the link may be read now.
    bool open() const { return requests_.load() < limit_; }
    // Waits until it may, `most` at most; at once once the gate is closed.
    boost::asio::awaitable<void> opened(Clock::duration most);
    // The link ended: its reader waits no more.
    void close();
    bool closed() const { return closed_.load(); }

    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    LinkGate(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget, std::size_t requests);
    void wake() { wake_->try_send(boost::system::error_code{}); }

    const std::shared_ptr<MemoryBudget> budget_;
    const std::size_t limit_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<bool> closed_{false};
    std::shared_ptr<Wake> wake_;
};

}  // namespace velk::cluster
