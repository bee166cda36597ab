/*
 * Bounds how many large messages are decoded at once, with one count for the whole process that a
 * slot raises when acquired and lowers once when released or destroyed.
 */
#include "daemon/rpc/large_message_gate.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace velk::rpc {

namespace asio = boost::asio;

namespace {
std::atomic<int> large_in_progress{0};
}

LargeMessageSlot::~LargeMessageSlot() { release(); }

// Clearing held_ makes a second call, or the destructor after an early release, subtract nothing.
void LargeMessageSlot::release() {
    if (held_) large_in_progress.fetch_sub(1);
    held_ = false;
}

asio::awaitable<LargeMessageSlot> acquire_large_message_slot(std::size_t size) {
    LargeMessageSlot slot;
    if (size < kLargeMessageBytes) co_return slot;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        int now = large_in_progress.load();
        // The exchange may fail although a slot is free; that costs one more 10 ms wait.
        if (now < kLargeMessageSlots && large_in_progress.compare_exchange_weak(now, now + 1)) break;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    slot.held_ = true;
    co_return slot;
}

}  // namespace velk::rpc
