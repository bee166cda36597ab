#pragma once
// A bounded multi-subscriber broadcast channel. Every receiver sees, in order, every value sent
// after it subscribed; one that falls more than `capacity` behind loses the oldest values and
// its next receive reports how many it missed, then goes on with the oldest value still kept.
// Values are copied out to each receiver: send cheap-to-copy values (ids, shared_ptrs).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velk {

namespace asio = boost::asio;

enum class RecvStatus { ok, lagged, closed, empty };

template <typename T>
struct RecvResult {
    RecvStatus status = RecvStatus::empty;
    std::optional<T> value;     // set when status is ok
    std::uint64_t skipped = 0;  // set when status is lagged
};

namespace detail {

// Wakes one waiting receiver; holds at most one pending wake-up, so none is ever lost.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename T>
struct BroadcastShared {
    struct Slot {
        std::optional<T> value;
        std::size_t remaining = 0;  // receivers that have not read it yet
    };

    explicit BroadcastShared(std::size_t cap) : capacity(cap), ring(cap) {
        if (cap == 0) throw std::invalid_argument("broadcast capacity must be positive");
    }

    std::mutex mutex;
    const std::size_t capacity;
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // sequence number of the next value
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::vector<std::shared_ptr<WakeChannel>> waiters;

    std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }

    // Called with the lock held.
    void wake_all() {
        for (auto& w : waiters) w->try_send(boost::system::error_code{});
        waiters.clear();
    }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity)) {
        shared_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        std::lock_guard lock(shared_->mutex);
        if (--shared_->senders == 0) shared_->wake_all();
    }

    // Hands `value` to every current receiver; returns their number (0: the value is dropped).
    std::size_t send(T value) const {
        std::lock_guard lock(shared_->mutex);
        std::size_t receivers = shared_->receivers;
        if (receivers == 0) return 0;
        auto& slot = shared_->ring[shared_->tail % shared_->capacity];
        slot.value = std::move(value);
        slot.remaining = receivers;
        ++shared_->tail;
        shared_->wake_all();
        return receivers;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }
    std::size_t capacity() const { return shared_->capacity; }

private:
    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : shared_(std::move(other.shared_)), next_(other.next_), wake_(std::move(other.wake_)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        for (auto seq = std::max(next_, shared_->oldest()); seq < shared_->tail; ++seq) release(seq);
        --shared_->receivers;
    }

    // The next value, a lag report, closed (every sender gone and nothing left), or empty.
    RecvResult<T> try_recv() {
        std::lock_guard lock(shared_->mutex);
        if (next_ < shared_->tail) {
            auto oldest = shared_->oldest();
            if (next_ < oldest) {
                RecvResult<T> r{RecvStatus::lagged, std::nullopt, oldest - next_};
                next_ = oldest;
                return r;
            }
            auto& slot = shared_->ring[next_ % shared_->capacity];
            RecvResult<T> r;
            r.status = RecvStatus::ok;
            r.value = slot.value;
            release(next_);
            ++next_;
            return r;
        }
        if (shared_->senders == 0) return {RecvStatus::closed, std::nullopt, 0};
        return {};
    }

    // Waits for the next value, lag report or close. Cancellable (e.g. in `||` with a timer).
    asio::awaitable<RecvResult<T>> recv() {
        while (true) {
            auto r = try_recv();
            if (r.status != RecvStatus::empty) co_return r;
            co_await wait_for_change();
        }
    }

    // For loops that poll several sources: `wake` gets one wake-up once a value, a lag report or
    // the close can be received (at once when one can already). Nothing is taken.
    void notify_when_ready(const std::shared_ptr<detail::WakeChannel>& wake) {
        std::lock_guard lock(shared_->mutex);
        if (next_ < shared_->tail || shared_->senders == 0) {
            wake->try_send(boost::system::error_code{});
            return;
        }
        shared_->waiters.push_back(wake);
    }

private:
    friend class BroadcastSender<T>;
    using Shared = detail::BroadcastShared<T>;

    explicit BroadcastReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        next_ = shared_->tail;
    }

    // Lock held: this receiver is done with `seq`; free the value once everyone is.
    void release(std::uint64_t seq) {
        auto& slot = shared_->ring[seq % shared_->capacity];
        if (slot.remaining > 0 && --slot.remaining == 0) slot.value.reset();
    }

    asio::awaitable<void> wait_for_change() {
        if (!wake_) wake_ = std::make_shared<detail::WakeChannel>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(shared_->mutex);
            if (next_ < shared_->tail || shared_->senders == 0) co_return;
            shared_->waiters.push_back(wake_);
        }
        co_await wake_->async_receive(asio::use_awaitable);
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    std::shared_ptr<detail::WakeChannel> wake_;
};

}  // namespace velk
