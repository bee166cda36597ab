#pragma once
// A bounded multi-subscriber broadcast channel. Every receiver sees, in order, every value sent
// after it subscribed; one that falls more than `capacity` behind loses the oldest values and
// its next receive reports how many it missed, then goes on with the oldest value still kept.
// A lossless receiver never misses a value: a sender that may wait first waits for its room,
// and what others overwrite before it has read it is kept aside for it (up to a bound).
// Values are copied out to each receiver: send cheap-to-copy values (ids, shared_ptrs).
// A channel may also bound the bytes its values stand for (a value tells them by `byte_size()`):
// a receiver that falls that far behind lags as one past the capacity does, so a receiver that
// stops reading holds no more than that of them. Past both bounds it may be given slack drawn
// from a budget many channels share (bytes of values, and the ring's slots past `capacity`):
// their stopped receivers together hold no more than it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "util/awaitable.hpp"
#include "util/lazy_deque.hpp"

namespace velk {

namespace asio = boost::asio;

bool blocking_results_closed();  // runtime.hpp

enum class RecvStatus { ok, lagged, closed, empty };

// Who reads: a reader someone waits on (a client's), or a watcher that may read a moment later.
enum class ReceiverRole { reader, watcher };

template <typename T>
struct RecvResult {
    RecvStatus status = RecvStatus::empty;
    std::optional<T> value;     // set when status is ok
    std::uint64_t skipped = 0;  // set when status is lagged
};

namespace detail {

// The bytes a value stands for, when it tells them.
template <typename T>
std::size_t value_bytes(const T& value) {
    if constexpr (requires { value.byte_size(); })
        return value.byte_size();
    else
        return 0;
}

// A wake-up channel's traits: the channel's own, but what it buffers past its first value (which
// it holds in place) goes to a deque made when needed. A std::deque takes a block as it is made,
// and every idle session's receivers each held one.
struct WakeTraits : asio::experimental::channel_traits<void(boost::system::error_code)> {
    template <typename... Signatures>
    struct rebind {
        using other = WakeTraits;
    };
    template <typename Element>
    struct container {
        using type = LazyDeque<Element>;
    };
};

// Wakes one waiting receiver; holds at most one pending wake-up, so none is ever lost.
using WakeChannel =
    asio::experimental::basic_concurrent_channel<asio::any_io_executor, WakeTraits, void(boost::system::error_code)>;

inline void wake_all(const std::vector<std::shared_ptr<WakeChannel>>& woken) {
    // Once the daemon's runtime has stopped, its channels have dropped their waiting
    // receives but still count them as waiting; a sender freed while the runtime is torn
    // down must not signal them.
    if (woken.empty() || blocking_results_closed()) return;
    for (auto& w : woken) w->try_send(boost::system::error_code{});
}

// Bytes sent to a channel after which the watchers a connection's loop holds are woken at once.
inline constexpr std::size_t kHeldWakeBytes = 256 * 1024;
// Values sent to a channel of `capacity` after which they are woken at once too: a quarter of
// the ring, so a watcher that its sender waits for once it is some way behind (a session's
// capture, which paces its program) is woken long before the sender would wait.
constexpr std::size_t held_wake_values(std::size_t capacity) { return capacity / 4 > 0 ? capacity / 4 : 1; }

// On a connection's loop, for a send of `values` values of `bytes` bytes to `channel`: its
// `watchers` are held, to be woken by the loop a moment later with the others it holds, and
// `watchers` is left with what to wake now: nothing, or every watcher held for `channel` once
// what was sent to it since the first was held reaches `max_values` values or kHeldWakeBytes.
// False, `watchers` as they were, on any other thread (held_wakes.cpp).
bool hold_watcher_wakes(const void* channel, std::vector<std::shared_ptr<WakeChannel>>& watchers, std::size_t values,
                        std::size_t bytes, std::size_t max_values);

}  // namespace detail

// A channel's slack past its bounds, drawn from `budget`: at most `most` bytes past its byte
// bound, and a ring of at most `most_values` slots instead of `capacity` (its slots count too).
struct ByteSlack {
    std::shared_ptr<MemoryBudget> budget;
    std::size_t most = 0;
    std::size_t most_values = 0;
};

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;

namespace detail {

template <typename T>
class BroadcastShared {
public:
    BroadcastShared(std::size_t cap, std::size_t bytes_cap, ByteSlack extra)
        : capacity(cap),
          max_bytes(bytes_cap),
          slack{extra.budget, extra.budget ? extra.most : 0, extra.budget ? std::max(extra.most_values, cap) : cap} {
        if (cap == 0) throw std::invalid_argument("broadcast capacity must be positive");
    }
    ~BroadcastShared() {
        if (borrowed + slots_borrowed > 0) slack.budget->give_back(borrowed + slots_borrowed);
    }

private:
    // The channel's state: its senders and receivers are its only users.
    friend class BroadcastSender<T>;
    friend class BroadcastReceiver<T>;

    struct Slot {
        std::optional<T> value;
        std::size_t bytes = 0;               // what `value` stands for, while set
        std::uint64_t offset = 0;            // what the values sent before it stood for
        std::size_t remaining = 0;           // receivers that have not read it yet
        std::size_t lossless_remaining = 0;  // of those, the lossless ones
    };
    // A value overwritten in the ring before every lossless receiver had read it.
    struct Kept {
        std::uint64_t seq = 0;
        T value;
        std::size_t remaining = 0;
    };

    std::mutex mutex;
    const std::size_t capacity;
    // Bytes the values held in the ring may stand for (0: no bound), what they stand for now,
    // and the first value not yet dropped for that bound.
    const std::size_t max_bytes;
    std::size_t held_bytes = 0;
    std::uint64_t floor = 0;
    // Past `max_bytes`: what this channel may take of the shared budget, and holds of it now
    // (no more than its values past the bound stand for).
    const ByteSlack slack;
    std::size_t borrowed = 0;
    // What the ring's slots past `capacity` hold of the budget, and the values set in the ring:
    // always its newest ones, as every receiver reads in order.
    std::size_t slots_borrowed = 0;
    std::size_t live_values = 0;
    // Grows on demand up to `capacity` slots, from one: a channel that is read as it is written
    // (an idle session's output) holds one. A value lives at ring[seq % ring.size()].
    std::vector<Slot> ring;
    std::uint64_t tail = 0;  // sequence number of the next value
    // What every value sent so far stood for: with each slot's offset, how far behind a receiver is.
    std::uint64_t sent_bytes = 0;
    // `tail`, for a receiver's look without the lock.
    std::atomic<std::uint64_t> sent{0};
    std::size_t receivers = 0;
    std::size_t senders = 0;
    std::vector<std::shared_ptr<WakeChannel>> waiters;
    std::vector<std::shared_ptr<WakeChannel>> watcher_waiters;
    // Lossless receivers, the values they have still to read (summed), and what was kept for them.
    std::size_t lossless = 0;
    std::size_t lossless_unread = 0;
    LazyDeque<Kept> kept;
    // What the senders waiting for room leave: made by the first that waits, since a channel whose
    // senders never wait (an idle session's output) would hold 88 bytes of it for nothing.
    struct RoomWait {
        std::condition_variable blocked;  // senders on threads of their own
        // The one sender that waits without blocking a thread: called once there is room for
        // `wanted` values.
        std::function<void()> wake;
        std::size_t wanted = 0;
    };
    std::unique_ptr<RoomWait> room;
    // What the receivers on one context share (see wake_group.hpp), by context.
    std::vector<std::pair<asio::any_io_executor, std::weak_ptr<void>>> per_context;

    // A ring grown past `capacity` keeps what it holds for the receivers behind.
    std::size_t span() const { return std::max(capacity, ring.size()); }
    std::uint64_t oldest() const { return std::max(tail > span() ? tail - span() : 0, floor); }
    std::size_t kept_limit() const { return capacity * 8; }
    Slot& slot(std::uint64_t seq) { return ring[seq % ring.size()]; }

    bool has_room(std::size_t n) const { return lossless == 0 || lossless_unread + std::min(n, capacity) <= capacity; }

    // Lock held: a lossless receiver read a value or left.
    void room_freed() {
        if (!room) return;
        room->blocked.notify_all();
        if (room->wake && has_room(room->wanted)) std::exchange(room->wake, nullptr)();
    }

    // Lock held.
    RoomWait& room_wait() {
        if (!room) room = std::make_unique<RoomWait>();
        return *room;
    }

    // Lock held: makes the slot of `tail` free to take a value. Below `capacity` slots a value
    // some receiver has not read is never overwritten: the ring doubles instead.
    void make_room_at_tail() {
        if (ring.size() == slack.most_values) return;
        if (!ring.empty() && tail >= ring.size()) {
            const Slot& s = slot(tail);
            if (!s.value && s.remaining == 0 && s.lossless_remaining == 0) return;
        } else if (!ring.empty()) {
            return;  // the slots of the first values are still unused
        }
        std::size_t size = std::min(capacity, std::max<std::size_t>(1, ring.size() * 2));
        if (ring.size() >= capacity) {
            // Past `capacity` the slots are slack: the budget pays for them, or the oldest goes.
            size = std::min(slack.most_values, ring.size() * 2);
            const std::size_t cost = (size - ring.size()) * sizeof(Slot);
            const std::size_t got = slack.budget->take_up_to(cost);
            if (got < cost) {
                slack.budget->give_back(got);
                return;
            }
            slots_borrowed += cost;
        }
        std::vector<Slot> grown(size);
        const std::uint64_t first = tail > ring.size() ? tail - ring.size() : 0;
        for (auto seq = first; seq < tail; ++seq) grown[seq % size] = std::move(slot(seq));
        ring.swap(grown);
    }

    // Lock held: the receivers waiting for a value, to be woken by `wake` once the lock is
    // released, so that a woken receiver does not at once wait for the lock it needs to read.
    // Watchers come first: the thread woken last is the one the scheduler runs at once on the
    // sender's core as the sender goes back to wait, and that should be a reader's.
    std::vector<std::shared_ptr<WakeChannel>> take_waiters() {
        auto woken = std::exchange(watcher_waiters, {});
        woken.insert(woken.end(), waiters.begin(), waiters.end());
        waiters.clear();
        return woken;
    }

    std::vector<std::shared_ptr<WakeChannel>>& waiters_of(ReceiverRole role) {
        return role == ReceiverRole::watcher ? watcher_waiters : waiters;
    }

    static void wake(const std::vector<std::shared_ptr<WakeChannel>>& woken) { wake_all(woken); }

    // Lock held: the value of `seq`'s slot leaves the ring. One a lossless receiver still needs
    // is kept aside.
    void drop(std::uint64_t seq) {
        auto& slot = this->slot(seq);
        if (!slot.value) return;
        if (slot.lossless_remaining > 0) {
            kept.push_back(Kept{seq, std::move(*slot.value), slot.lossless_remaining});
            while (kept.size() > kept_limit()) {
                lossless_unread -= kept.front().remaining;
                kept.pop_front();
            }
        }
        free_value(slot);
    }

    // Lock held: once the values the ring holds fit its first `capacity` slots again, the slots
    // past them go back to the budget.
    void shrink_to_capacity() {
        if (ring.size() <= capacity || live_values > capacity / 2) return;
        std::vector<Slot> shrunk(capacity);
        for (auto seq = tail - live_values; seq < tail; ++seq) shrunk[seq % capacity] = std::move(slot(seq));
        ring.swap(shrunk);
        slack.budget->give_back(slots_borrowed);
        slots_borrowed = 0;
    }

    // Lock held.
    void free_value(Slot& slot) {
        if (slot.value) --live_values;
        slot.value.reset();
        held_bytes -= slot.bytes;
        slot.bytes = 0;
        if (borrowed > 0) give_back_slack();
    }

    // Lock held: the budget gets back what the values held past the bound no longer need.
    void give_back_slack() {
        const std::size_t needed = held_bytes > max_bytes ? held_bytes - max_bytes : 0;
        if (borrowed <= needed) return;
        slack.budget->give_back(borrowed - needed);
        borrowed = needed;
    }

    // Lock held: as much slack as the values held past the bound stand for, within what the
    // channel may take and the budget has left.
    void borrow_slack() {
        const std::size_t wanted = std::min(held_bytes - max_bytes, slack.most);
        if (wanted > borrowed) borrowed += slack.budget->take_up_to(wanted - borrowed);
    }

    // Lock held: puts `value` at the tail, then drops the oldest values past the byte bound (the
    // newest stays, however large).
    void push(T&& value) {
        shrink_to_capacity();
        make_room_at_tail();
        if (tail >= ring.size()) drop(tail - ring.size());
        auto& slot = this->slot(tail);
        const std::size_t bytes = value_bytes(value);
        slot.offset = sent_bytes;
        sent_bytes += bytes;
        slot.bytes = max_bytes > 0 ? bytes : 0;
        held_bytes += slot.bytes;
        slot.value = std::move(value);
        ++live_values;
        slot.remaining = receivers;
        slot.lossless_remaining = lossless;
        lossless_unread += lossless;
        ++tail;
        sent.store(tail, std::memory_order_release);
        if (max_bytes == 0) return;
        if (held_bytes > max_bytes + borrowed && slack.most > 0) borrow_slack();
        // Below what the ring's slots hold every value has been read already.
        const std::uint64_t first = std::max(oldest(), tail - std::min<std::uint64_t>(tail, ring.size()));
        for (auto seq = first; held_bytes > max_bytes + borrowed && seq + 1 < tail; ++seq) {
            drop(seq);
            auto& gone = this->slot(seq);
            gone.remaining = 0;
            gone.lossless_remaining = 0;
            floor = seq + 1;
        }
    }

    // Lock held: a lossless receiver is done with a value.
    void lossless_done() {
        --lossless_unread;
        room_freed();
    }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastSender {
public:
    // `max_bytes`: see the class comment (0: values are not counted); `slack`: what it may hold
    // past them while its budget lasts.
    explicit BroadcastSender(std::size_t capacity, std::size_t max_bytes = 0, ByteSlack slack = {})
        : shared_(std::make_shared<detail::BroadcastShared<T>>(capacity, max_bytes, std::move(slack))) {
        shared_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        std::vector<std::shared_ptr<detail::WakeChannel>> woken;
        {
            std::lock_guard lock(shared_->mutex);
            if (--shared_->senders == 0) woken = shared_->take_waiters();
        }
        detail::BroadcastShared<T>::wake(woken);
    }

    // Hands `value` to every current receiver; returns their number (0: the value is dropped).
    // `bytes`: what the value stands for, which bounds how long its watchers may be left unwoken.
    std::size_t send(T value, std::size_t bytes = 0) const {
        std::vector<std::shared_ptr<detail::WakeChannel>> readers, watchers;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(shared_->mutex);
            receivers = shared_->receivers;
            if (receivers == 0) return 0;
            shared_->push(std::move(value));
            readers = std::exchange(shared_->waiters, {});
            watchers = std::exchange(shared_->watcher_waiters, {});
        }
        wake_after_send(std::move(readers), std::move(watchers), 1, bytes);
        return receivers;
    }

    // Hands every value of `values`, in order, to every current receiver, waking them once.
    std::size_t send_all(std::vector<T>& values, std::size_t bytes = 0) const {
        std::vector<std::shared_ptr<detail::WakeChannel>> readers, watchers;
        std::size_t receivers = 0;
        {
            std::lock_guard lock(shared_->mutex);
            receivers = shared_->receivers;
            if (receivers == 0 || values.empty()) return receivers;
            for (auto& v : values) shared_->push(std::move(v));
            readers = std::exchange(shared_->waiters, {});
            watchers = std::exchange(shared_->watcher_waiters, {});
        }
        wake_after_send(std::move(readers), std::move(watchers), values.size(), bytes);
        return receivers;
    }

    // For a sender that may block (a thread of its own): waits up to `limit` until the lossless
    // receivers have room for `n` more values. False when the wait timed out.
    bool wait_for_room(std::size_t n, std::chrono::milliseconds limit) const {
        std::unique_lock lock(shared_->mutex);
        if (shared_->has_room(n)) return true;
        if (limit <= std::chrono::milliseconds::zero()) return false;
        return shared_->room_wait().blocked.wait_for(lock, limit, [&] { return shared_->has_room(n); });
    }

    // For a sender on an event loop: true when the lossless receivers have room for `n` more
    // values; otherwise false, and `wake` is called (once, from a receiver's thread, the
    // channel's lock held: it must only hand itself on) when they have. A later call replaces it.
    bool room_or_notify(std::size_t n, const std::function<void()>& wake) const {
        std::lock_guard lock(shared_->mutex);
        if (shared_->has_room(n)) return true;
        auto& room = shared_->room_wait();
        room.wanted = n;
        room.wake = wake;
        return false;
    }

    BroadcastReceiver<T> subscribe(ReceiverRole role = ReceiverRole::reader) const {
        return BroadcastReceiver<T>(shared_, false, role);
    }
    // A receiver that is never skipped: see the class comment.
    BroadcastReceiver<T> subscribe_lossless(ReceiverRole role = ReceiverRole::reader) const {
        return BroadcastReceiver<T>(shared_, true, role);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->receivers;
    }
    std::size_t capacity() const { return shared_->capacity; }
    // What one slot of the ring costs, values apart (a slack's slots are paid for at this).
    static constexpr std::size_t slot_bytes() { return sizeof(typename detail::BroadcastShared<T>::Slot); }

private:
    // A sender on a connection's loop (a terminal read by the connection that types into it)
    // wakes the readers now and the watchers a moment later, with the others of that moment: a
    // keystroke's step ends with its echo sent and no thread woken (a busy machine runs the client
    // on the loop's processor once it sleeps). The watchers are never left behind by more than a
    // quarter of the ring (so a lossless one always has room, a paced one never holds the sender
    // back, and none lags) or a flood's first bytes.
    void wake_after_send(std::vector<std::shared_ptr<detail::WakeChannel>> readers,
                         std::vector<std::shared_ptr<detail::WakeChannel>> watchers, std::size_t values,
                         std::size_t bytes) const {
        const auto max_values = detail::held_wake_values(shared_->capacity);
        if (detail::hold_watcher_wakes(shared_.get(), watchers, values, bytes, max_values)) {
            detail::wake_all(readers);
            detail::wake_all(watchers);
            return;
        }
        // Elsewhere the watchers come first, as take_waiters() orders them.
        detail::wake_all(watchers);
        detail::wake_all(readers);
    }

    std::shared_ptr<detail::BroadcastShared<T>> shared_;
};

template <typename T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : shared_(std::move(other.shared_)),
          next_(other.next_),
          lossless_(other.lossless_),
          role_(other.role_),
          wake_(std::move(other.wake_)),
          registered_(other.registered_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!shared_) return;
        std::lock_guard lock(shared_->mutex);
        if (lossless_) {
            for (auto& k : shared_->kept) {
                if (k.seq < next_) continue;
                --k.remaining;
                --shared_->lossless_unread;
            }
            drop_read_kept();
        }
        for (auto seq = std::max(next_, shared_->oldest()); seq < shared_->tail; ++seq) release(seq);
        // A wake-up left listed would outlive this receiver's runtime: the next send or the
        // senders' end would then signal a channel whose runtime is gone.
        std::erase_if(shared_->waiters_of(role_), [&](const auto& w) { return w == wake_ || w.get() == registered_; });
        --shared_->receivers;
        if (lossless_) {
            --shared_->lossless;
            shared_->room_freed();
        }
    }

    // The next value, a lag report, closed (every sender gone and nothing left), or empty.
    RecvResult<T> try_recv() {
        std::lock_guard lock(shared_->mutex);
        RecvResult<T> r;
        if (auto lag = catch_up()) {
            r.status = RecvStatus::lagged;
            r.skipped = lag;
            return r;
        }
        if (next_ < shared_->tail) {
            r.status = RecvStatus::ok;
            r.value = take();
            return r;
        }
        if (shared_->senders == 0) return {RecvStatus::closed, std::nullopt, 0};
        return r;
    }

    // Up to `max` values at once, appended to `out` (status ok), and no more once they stand for
    // `max_bytes`; a lag report, the close or empty come alone.
    RecvResult<T> try_recv_some(std::vector<T>& out, std::size_t max,
                                std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) {
        std::lock_guard lock(shared_->mutex);
        RecvResult<T> r;
        if (auto lag = catch_up()) {
            r.status = RecvStatus::lagged;
            r.skipped = lag;
            return r;
        }
        if (next_ < shared_->tail) {
            r.status = RecvStatus::ok;
            std::size_t bytes = 0;
            for (std::size_t n = 0; n < max && next_ < shared_->tail && bytes < max_bytes; ++n) {
                out.push_back(take());
                bytes += detail::value_bytes(out.back());
            }
            return r;
        }
        if (shared_->senders == 0) return {RecvStatus::closed, std::nullopt, 0};
        return r;
    }

    // Values taken together, in the vector the caller handed in (its room kept from batch to batch).
    struct Batch {
        RecvResult<T> result;
        std::vector<T> values;
    };
    // Waits for values (taken into `room` as by try_recv_some), a lag report or the close.
    // Cancellable.
    asio::awaitable<Batch> recv_some(std::vector<T> room, std::size_t max) {
        while (true) {
            auto r = try_recv_some(room, max);
            if (r.status != RecvStatus::empty) co_return Batch{std::move(r), std::move(room)};
            co_await wait_for_change();
        }
    }

    // Waits for the next value, lag report or close. Cancellable (e.g. in `||` with a timer).
    asio::awaitable<RecvResult<T>> recv() {
        while (true) {
            auto r = try_recv();
            if (r.status != RecvStatus::empty) co_return r;
            co_await wait_for_change();
        }
    }

    // Moves past every value sent so far, giving each back; returns how many that was. Not for a
    // lossless receiver: a reader that fell too far behind to be worth catching up.
    std::uint64_t skip_to_latest() {
        std::lock_guard lock(shared_->mutex);
        catch_up();
        const auto skipped = shared_->tail - next_;
        for (; next_ < shared_->tail; ++next_) release(next_);
        return skipped;
    }

    // Moves past every value sent so far but the newest ones, as many as stand for `max_bytes`
    // (the oldest of them may stand for more than is left of it), and appends those to `out`;
    // returns how many it moved past, lost ones included. Not for a lossless receiver: a reader
    // shown the present at once.
    std::uint64_t skip_to_newest(std::vector<T>& out, std::size_t max_bytes) {
        std::lock_guard lock(shared_->mutex);
        std::uint64_t skipped = catch_up();
        if (next_ >= shared_->tail) return skipped;
        std::uint64_t first = shared_->tail - 1;
        std::size_t bytes = detail::value_bytes(*shared_->slot(first).value);
        while (first > next_ && bytes < max_bytes) {
            bytes += detail::value_bytes(*shared_->slot(first - 1).value);
            --first;
        }
        skipped += first - next_;
        for (; next_ < first; ++next_) release(next_);
        while (next_ < shared_->tail) out.push_back(take());
        return skipped;
    }

    // What the values this receiver has still to read stand for (those it lost apart).
    std::uint64_t bytes_ahead() const {
        std::lock_guard lock(shared_->mutex);
        const auto from = std::max(next_, shared_->oldest());
        if (from >= shared_->tail) return 0;
        return shared_->sent_bytes - shared_->slot(from).offset;
    }

    // Without the lock: false when nothing was sent since this receiver's last value (a close or
    // a lag is not seen here).
    bool may_have_value() const { return shared_->sent.load(std::memory_order_acquire) > next_; }

    // Whether a value, a lag report or the close can be received now: what notify_when_ready waits for.
    bool ready() const {
        std::lock_guard lock(shared_->mutex);
        return next_ < shared_->tail || shared_->senders == 0;
    }

    // For loops that poll several sources: `wake` gets one wake-up once a value, a lag report or
    // the close can be received (at once when one can already). Nothing is taken. A wake-up this
    // receiver does not own (shared with others) stays listed when it ends.
    void notify_when_ready(const std::shared_ptr<detail::WakeChannel>& wake, bool owned = true) {
        std::lock_guard lock(shared_->mutex);
        if (next_ < shared_->tail || shared_->senders == 0) {
            wake->try_send(boost::system::error_code{});
            return;
        }
        if (owned) registered_ = wake.get();
        // An owner woken by another of its sources asks again: listed once.
        auto& waiters = shared_->waiters_of(role_);
        if (std::find(waiters.begin(), waiters.end(), wake) == waiters.end()) waiters.push_back(wake);
    }

    // Takes back a wake-up listed by notify_when_ready that has not been sent.
    void forget_wake(const std::shared_ptr<detail::WakeChannel>& wake) {
        std::lock_guard lock(shared_->mutex);
        std::erase(shared_->waiters, wake);
        std::erase(shared_->watcher_waiters, wake);
    }

    // The one object of type U the channel's receivers on `context` share, made by `make` for
    // the first of them; it lives while one of them holds it.
    template <typename U, typename Make>
    std::shared_ptr<U> shared_on(const asio::any_io_executor& context, Make make) {
        std::lock_guard lock(shared_->mutex);
        auto& all = shared_->per_context;
        std::erase_if(all, [](const auto& entry) { return entry.second.expired(); });
        for (auto& [ex, weak] : all)
            if (auto held = weak.lock(); held && ex == context) return std::static_pointer_cast<U>(held);
        std::shared_ptr<U> made = make();
        all.emplace_back(context, made);
        return made;
    }

private:
    friend class BroadcastSender<T>;
    using Shared = detail::BroadcastShared<T>;

    BroadcastReceiver(std::shared_ptr<Shared> shared, bool lossless, ReceiverRole role)
        : shared_(std::move(shared)), lossless_(lossless), role_(role) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->receivers;
        if (lossless_) ++shared_->lossless;
        next_ = shared_->tail;
    }

    // Lock held: moves past what is gone for this receiver; returns how much that was (0: none).
    std::uint64_t catch_up() {
        auto oldest = shared_->oldest();
        if (next_ >= oldest) return 0;
        if (lossless_ && !shared_->kept.empty() && shared_->kept.front().seq <= next_) return 0;
        if (lossless_ && !shared_->kept.empty()) oldest = shared_->kept.front().seq;
        auto skipped = oldest - next_;
        next_ = oldest;
        return skipped;
    }

    // Lock held, catch_up() done and a value there: the next value.
    T take() {
        if (next_ < shared_->oldest()) {
            auto& k = shared_->kept[next_ - shared_->kept.front().seq];
            T value = k.value;
            --k.remaining;
            --shared_->lossless_unread;
            drop_read_kept();
            shared_->room_freed();
            ++next_;
            return value;
        }
        auto& slot = shared_->slot(next_);
        // The last receiver to read a value takes it: release() would free it at once anyway.
        T value = slot.remaining == 1 ? std::move(*slot.value) : *slot.value;
        release(next_);
        ++next_;
        return value;
    }

    // Lock held: frees kept values no lossless receiver needs any more.
    void drop_read_kept() {
        while (!shared_->kept.empty() && shared_->kept.front().remaining == 0) shared_->kept.pop_front();
    }

    // Lock held: this receiver is done with `seq`; free the value once everyone is.
    void release(std::uint64_t seq) {
        auto& slot = shared_->slot(seq);
        if (lossless_ && slot.lossless_remaining > 0) {
            --slot.lossless_remaining;
            shared_->lossless_done();
        }
        if (slot.remaining > 0 && --slot.remaining == 0 && slot.value) shared_->free_value(slot);
    }

    asio::awaitable<void> wait_for_change() {
        if (!wake_) wake_ = std::make_shared<detail::WakeChannel>(co_await asio::this_coro::executor, 1);
        {
            std::lock_guard lock(shared_->mutex);
            if (next_ < shared_->tail || shared_->senders == 0) co_return;
            shared_->waiters_of(role_).push_back(wake_);
        }
        co_await wake_->async_receive(asio::use_awaitable);
    }

    std::shared_ptr<Shared> shared_;
    std::uint64_t next_ = 0;
    bool lossless_ = false;
    ReceiverRole role_ = ReceiverRole::reader;
    std::shared_ptr<detail::WakeChannel> wake_;
    // The last wake-up a polling owner listed through notify_when_ready (compared, never used).
    const detail::WakeChannel* registered_ = nullptr;
};

}  // namespace velk
