#include "daemon/core/debounce.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>

namespace velk {
namespace asio = boost::asio;

struct Debounce::State : std::enable_shared_from_this<State> {
    State(asio::any_io_executor ex, std::chrono::milliseconds w, std::function<void()> f)
        : strand(asio::make_strand(ex)), timer(strand), window(w), on_quiet(std::move(f)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::chrono::milliseconds window;
    std::function<void()> on_quiet;
    std::atomic<bool> stopped{false};
    std::uint64_t generation = 0;  // strand only

    void restart() {
        if (stopped) return;
        std::uint64_t gen = ++generation;
        timer.expires_after(window);
        timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
            if (ec || gen != self->generation || self->stopped) return;
            self->on_quiet();
        });
    }
};

Debounce::Debounce(asio::any_io_executor executor, std::chrono::milliseconds window, std::function<void()> on_quiet)
    : state_(std::make_shared<State>(std::move(executor), window, std::move(on_quiet))) {}

Debounce::~Debounce() { stop(); }

void Debounce::notify() {
    asio::post(state_->strand, [s = state_] { s->restart(); });
}

void Debounce::stop() {
    if (state_->stopped.exchange(true)) return;
    asio::post(state_->strand, [s = state_] { s->timer.cancel(); });
}

}  // namespace velk
