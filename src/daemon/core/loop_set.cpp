#include "daemon/core/loop_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace velk {

namespace asio = boost::asio;

void LoopSet::spawn(asio::any_io_executor executor, asio::awaitable<void> loop) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // The completion handler owns the signal, so a loop that ends after a stop still finds it.
    asio::co_spawn(strand, std::move(loop), asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
    stops_.push_back([strand, signal] {
        asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
}

void LoopSet::stop_all() {
    for (auto& stop : stops_) stop();
    stops_.clear();
}

}  // namespace velk
