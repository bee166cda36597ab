#include "daemon/core/loop_set.hpp"

#include <boost/asio/strand.hpp>

namespace velk {

namespace asio = boost::asio;

void LoopSet::spawn(asio::any_io_executor executor, asio::awaitable<void> loop) {
    loops_->spawn(asio::make_strand(executor), std::move(loop));
}

// The loops stopped are let go; a loop started after this is stopped at the next call.
void LoopSet::stop_all() {
    loops_->close();
    loops_ = std::make_unique<TaskScope>();
}

}  // namespace velk
