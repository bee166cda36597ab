#pragma once
// The requests a connection has read and not yet answered, each with what its message holds of
// the connection's budget: while its limit of them wait, the connection reads no more, so a
// client that sends without waiting for its answers is held at its socket. The full token's
// clients pipeline whole bursts (an app restoring its sessions); a session token's, a few.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "daemon/core/memory_budget.hpp"
#include "wire/client_message.hpp"

namespace velk::rpc {

inline constexpr std::size_t kRequestsInFlight = 2048;
inline constexpr std::size_t kRequestsInFlightOfToken = 32;

class RequestsInFlight;

// One request from the moment it is read until it is answered.
class RequestTicket {
public:
    RequestTicket() = default;
    RequestTicket(std::shared_ptr<RequestsInFlight> owner, MemoryHold message);
    RequestTicket(RequestTicket&&) noexcept = default;
    RequestTicket& operator=(RequestTicket&& other) noexcept;
    ~RequestTicket() { reset(); }
    void reset();
    // What the request's own message holds of its connection's budget, which its answer's room
    // grows from.
    std::size_t message_bytes() const { return message_.bytes(); }
    MemoryHold& message_hold() { return message_; }

private:
    std::shared_ptr<RequestsInFlight> owner_;
    MemoryHold message_;
};

class RequestsInFlight : public std::enable_shared_from_this<RequestsInFlight> {
public:
    // `wake` runs, on whichever thread answers, when the count falls below the limit again.
    RequestsInFlight(std::size_t limit, std::function<void()> wake) : limit_(limit), wake_(std::move(wake)) {}
    RequestTicket enter(MemoryHold message);
    bool full() const { return count_.load() >= limit_; }
    std::size_t count() const { return count_.load(); }

private:
    friend class RequestTicket;
    void leave();

    const std::size_t limit_;
    std::atomic<std::size_t> count_{0};
    const std::function<void()> wake_;
};

// A request on its way to a lane, with its ticket.
struct QueuedRequest {
    wire::ClientMessage message;
    RequestTicket ticket;
};

}  // namespace velk::rpc
