#pragma once
// A multi-producer, single-consumer queue for coroutines, bounded or not. The queue closes for
// the consumer when every sender is gone (after the items left are taken), and for producers
// when the receiver is gone. The consumer may install a hook that runs after every push, to wake
// a loop that polls several sources.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/awaitable.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

enum class PushStatus { ok, full, closed };

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

namespace detail {

// A parked completion handler; firing posts it to its own executor, or with `inline_ok` runs it
// at once when the firing thread is already inside that executor (a strand it holds).
struct Waiter {
    virtual ~Waiter() = default;
    virtual void fire(bool inline_ok = false) = 0;
};

template <typename H>
struct WaiterImpl final : Waiter {
    explicit WaiterImpl(H h) : handler(std::move(h)) {}
    void fire(bool inline_ok) override {
        auto ex = asio::get_associated_executor(handler);
        auto run = [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); };
        if (inline_ok)
            asio::dispatch(ex, std::move(run));
        else
            asio::post(ex, std::move(run));
    }
    H handler;
};

template <typename H>
std::unique_ptr<Waiter> make_waiter(H h) {
    return std::make_unique<WaiterImpl<H>>(std::move(h));
}

template <typename T>
class QueueShared {
public:
    explicit QueueShared(std::size_t cap) : capacity(cap) {}

private:
    // The queue's state: its senders and its receiver are its only users.
    friend class QueueSender<T>;
    friend class QueueReceiver<T>;

    using Handler = std::unique_ptr<Waiter>;

    std::mutex mutex;
    const std::size_t capacity;  // 0: unbounded
    std::deque<T> items;
    // items.size(), written under the lock: a receiver polling an empty queue (a connection's
    // loop polls several each turn) looks here instead of taking the lock.
    std::atomic<std::size_t> count{0};
    std::size_t senders = 0;
    bool receiver_alive = true;
    std::optional<Handler> consumer;
    std::deque<Handler> producers;
    std::function<void()> on_push;
    // The consumer resumes inside a push made on its own executor (see QueueReceiver).
    bool resume_in_push = false;

    bool full() const { return capacity != 0 && items.size() >= capacity; }

    static void complete(Handler h) { h->fire(); }
};

}  // namespace detail

template <typename T>
class QueueReceiver;

template <typename T>
class QueueSender {
public:
    QueueSender() = default;
    QueueSender(const QueueSender& o) : shared_(o.shared_) { acquire(); }
    QueueSender(QueueSender&& o) noexcept : shared_(std::move(o.shared_)) {}
    QueueSender& operator=(QueueSender o) noexcept {
        std::swap(shared_, o.shared_);
        return *this;
    }
    ~QueueSender() { reset(); }

    explicit operator bool() const { return shared_ != nullptr; }

    void reset() {
        if (!shared_) return;
        std::optional<typename Shared::Handler> wake;
        {
            std::lock_guard lock(shared_->mutex);
            if (--shared_->senders == 0 && shared_->consumer) wake = std::exchange(shared_->consumer, std::nullopt);
        }
        if (wake) Shared::complete(std::move(*wake));
        shared_.reset();
    }

    // Never waits. `value` is left untouched unless the push succeeds. Without `wake_receiver`
    // a waiting receiver is left waiting, until wake().
    PushStatus try_push(T& value, bool wake_receiver = true) const {
        return try_take_or_push(
            value, [](T&) { return false; }, wake_receiver);
    }
    PushStatus try_push(T&& value) const { return try_push(value); }

    // As try_push, but while the receiver waits in pop() with nothing queued, `take(value)` is
    // offered the value first, under the queue's lock: true, it took the value and nothing is
    // pushed (no hook runs); false, the value is pushed, still ahead of any other push.
    template <typename Take>
    PushStatus try_take_or_push(T& value, Take&& take, bool wake_receiver = true) const {
        std::function<void()> hook;
        std::optional<typename Shared::Handler> wake;
        bool resume = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->receiver_alive) return PushStatus::closed;
            if (shared_->consumer && shared_->items.empty() && take(value)) return PushStatus::ok;
            if (shared_->full()) return PushStatus::full;
            shared_->items.push_back(std::move(value));
            shared_->count.store(shared_->items.size(), std::memory_order_release);
            if (wake_receiver) wake = std::exchange(shared_->consumer, std::nullopt);
            hook = shared_->on_push;
            resume = shared_->resume_in_push;
        }
        if (wake) (*wake)->fire(resume);
        if (hook) hook();
        return PushStatus::ok;
    }

    // Wakes a waiting receiver when there is something to take. Seen empty without the lock, as
    // in try_pop: what this thread pushed is seen, and a push since wakes as it was told to.
    void wake() const {
        if (shared_->count.load(std::memory_order_acquire) == 0) return;
        std::optional<typename Shared::Handler> wake;
        bool resume = false;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->items.empty()) return;
            wake = std::exchange(shared_->consumer, std::nullopt);
            resume = shared_->resume_in_push;
        }
        if (wake) (*wake)->fire(resume);
    }

    // Waits while the queue is full; false when the receiver is gone.
    asio::awaitable<bool> push(T value) const {
        while (true) {
            auto st = try_push(value);
            if (st == PushStatus::ok) co_return true;
            if (st == PushStatus::closed) co_return false;
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
                [s = shared_.get()](auto handler) {  // see pop()
                    std::unique_lock lock(s->mutex);
                    if (!s->receiver_alive || !s->full()) {
                        lock.unlock();
                        Shared::complete(detail::make_waiter(std::move(handler)));
                        return;
                    }
                    s->producers.emplace_back(detail::make_waiter(std::move(handler)));
                },
                asio::use_awaitable);
        }
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    using Shared = detail::QueueShared<T>;

    explicit QueueSender(std::shared_ptr<Shared> s) : shared_(std::move(s)) { acquire(); }
    void acquire() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }

    std::shared_ptr<Shared> shared_;
};

template <typename T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& o) noexcept {
        close();
        shared_ = std::move(o.shared_);
        return *this;
    }
    ~QueueReceiver() { close(); }

    // Drops what is queued and refuses further pushes.
    void close() {
        if (!shared_) return;
        std::deque<T> dropped;
        std::deque<typename Shared::Handler> woken;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->receiver_alive = false;
            shared_->on_push = nullptr;
            dropped.swap(shared_->items);
            shared_->count.store(0, std::memory_order_release);
            woken.swap(shared_->producers);
        }
        for (auto& h : woken) Shared::complete(std::move(h));
        shared_.reset();
    }

    // A consumer waiting in pop() on the executor a producer runs on resumes inside that push,
    // before the push returns, instead of after a hand-off through the runtime. Only for a
    // consumer that takes no lock a producer may hold.
    void resume_in_push() {
        std::lock_guard lock(shared_->mutex);
        shared_->resume_in_push = true;
    }

    void set_on_push(std::function<void()> hook) {
        std::lock_guard lock(shared_->mutex);
        shared_->on_push = std::move(hook);
    }

    // A push seen empty here is one made after this call, as if it had taken the lock first:
    // the push's own wake-up (its waiter or hook) is what tells the receiver of it.
    std::optional<T> try_pop() {
        if (shared_->count.load(std::memory_order_acquire) == 0) return std::nullopt;
        std::optional<T> out;
        std::optional<typename Shared::Handler> wake;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->items.empty()) return std::nullopt;
            out.emplace(std::move(shared_->items.front()));
            shared_->items.pop_front();
            shared_->count.store(shared_->items.size(), std::memory_order_release);
            if (!shared_->producers.empty()) {
                wake.emplace(std::move(shared_->producers.front()));
                shared_->producers.pop_front();
            }
        }
        if (wake) Shared::complete(std::move(*wake));
        return out;
    }

    // Every sender gone and nothing left.
    bool finished() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->items.empty() && shared_->senders == 0;
    }

    std::size_t size() const { return shared_->count.load(std::memory_order_acquire); }

    // The next item; nothing once every sender is gone and the queue is empty.
    asio::awaitable<std::optional<T>> pop() {
        std::optional<T> value;
        while (true) {
            value = try_pop();
            if (value) break;
            bool closed = false;
            co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
                // Plain pointers only. The queue stays alive through this receiver.
                [s = shared_.get(), &closed](auto handler) {
                    std::unique_lock lock(s->mutex);
                    if (!s->items.empty() || s->senders == 0) {
                        closed = s->items.empty();
                        lock.unlock();
                        Shared::complete(detail::make_waiter(std::move(handler)));
                        return;
                    }
                    s->consumer.emplace(detail::make_waiter(std::move(handler)));
                },
                asio::use_awaitable);
            if (closed || finished()) {
                value = try_pop();
                break;
            }
        }
        co_return std::move(value);
    }

private:
    template <typename U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t capacity);
    using Shared = detail::QueueShared<T>;
    explicit QueueReceiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// `capacity` 0: unbounded.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
    auto shared = std::make_shared<detail::QueueShared<T>>(capacity);
    return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace velk::rpc
