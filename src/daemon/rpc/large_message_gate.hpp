#pragma once
// A message's strings and bytes are decoded out of its text in place, but a free-form value (the
// cluster preferences') is still copied out of it: only a few messages over 16 MiB are decoded at
// once, the others wait their turn.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

#include "util/awaitable.hpp"

namespace velk::rpc {

inline constexpr std::size_t kLargeMessageBytes = 16u << 20;
inline constexpr int kLargeMessageSlots = 2;

// Held while one large message is decoded; empty for small ones.
class LargeMessageSlot {
public:
    LargeMessageSlot() = default;
    LargeMessageSlot(LargeMessageSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    LargeMessageSlot& operator=(LargeMessageSlot&&) = delete;
    ~LargeMessageSlot();
    void release();

private:
    friend boost::asio::awaitable<LargeMessageSlot> acquire_large_message_slot(std::size_t);
    bool held_ = false;
};

// Returns at once for a message under kLargeMessageBytes; else waits for a free slot.
boost::asio::awaitable<LargeMessageSlot> acquire_large_message_slot(std::size_t size);

}  // namespace velk::rpc
