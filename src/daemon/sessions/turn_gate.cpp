#include "daemon/sessions/turn_gate.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk::sessions {

boost::asio::awaitable<TurnGate::Held> TurnGate::acquire() {
    co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Held(this);
}

void TurnGate::release() {
    slots_.try_receive([](boost::system::error_code) {});
}

}  // namespace velk::sessions
