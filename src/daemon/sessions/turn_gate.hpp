#pragma once
// Serialises the turns of one structured session (hand-off, launch, context reset) without
// holding the session's own lock: an asynchronous lock whose holder may suspend.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <memory>
#include <utility>

#include "util/awaitable.hpp"

namespace velk::sessions {

class TurnGate {
public:
    explicit TurnGate(boost::asio::any_io_executor executor) : slots_(std::move(executor), 1) {}

    class Held {
    public:
        explicit Held(TurnGate* gate) : gate_(gate) {}
        Held(Held&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Held& operator=(Held&&) = delete;
        ~Held() {
            if (gate_) gate_->release();
        }

    private:
        TurnGate* gate_;
    };

    boost::asio::awaitable<Held> acquire();

private:
    void release();
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace velk::sessions
