#pragma once
// When a peer link is read. A link whose peer's budget has no room left, or that has as many of
// the peer's requests at work here as one link may, is not read further until that changes: its
// socket fills and the peer's sends wait, as on a flow-controlled stream. For a while at most:
// then one more message is read, so that two nodes that each wait for the other to read go on
// (each reads what the other is stuck writing), and a request read so is refused at once.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster {

class LinkGate : public std::enable_shared_from_this<LinkGate> {
public:
    using Clock = std::chrono::steady_clock;
    // What the link's reading takes at once: a piece of a frame.
    static constexpr std::size_t kReadRoom = 64u << 10;

    // `requests`: how many of the peer's requests a link may have at work. `room_elsewhere`, when
    // given: whether room would be made when asked (kept answers that give way).
    static std::shared_ptr<LinkGate> make(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget,
                                          std::size_t requests, std::function<bool()> room_elsewhere = {});
    LinkGate(const LinkGate&) = delete;
    LinkGate& operator=(const LinkGate&) = delete;

    // A request at work for the link, until it goes (its answer is on its way, or given up).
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

    // The room of a request at work whose answer is small, counted while it works: a request
    // that waits long (a hand-off, a team wait) holds it without any answer draining, and a read
    // that needs all its peer's room still counts as alone beside it.
    class SmallRoom {
    public:
        SmallRoom(std::shared_ptr<LinkGate> gate, std::size_t bytes);
        SmallRoom(const SmallRoom&) = delete;
        SmallRoom& operator=(const SmallRoom&) = delete;
        ~SmallRoom() { reset(); }
        void reset();

    private:
        std::shared_ptr<LinkGate> gate_;
        std::size_t bytes_ = 0;
    };
    std::size_t small_rooms() const { return small_rooms_.load(); }

    // Whether the link may be read now.
    bool open() const;
    // Waits until it may, `most` at most; at once once the gate is closed.
    boost::asio::awaitable<void> opened(Clock::duration most);
    // The link ended: its reader waits no more.
    void close();
    bool closed() const { return closed_.load(); }

    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

private:
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    LinkGate(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget, std::size_t requests,
             std::function<bool()> room_elsewhere);
    void wake() { wake_->try_send(boost::system::error_code{}); }

    const std::shared_ptr<MemoryBudget> budget_;
    const std::size_t limit_;
    const std::function<bool()> room_elsewhere_;
    std::atomic<std::size_t> requests_{0};
    std::atomic<std::size_t> small_rooms_{0};
    std::atomic<bool> closed_{false};
    std::shared_ptr<Wake> wake_;
};

}  // namespace velk::cluster
