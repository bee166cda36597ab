#include "daemon/app/shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "platform/service_manager.hpp"

namespace velk {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr const char* kTarget = "velk_daemon";
std::atomic<bool> g_handoff_for_update{false};
}  // namespace

void mark_handoff_for_update() { g_handoff_for_update.store(true); }

asio::awaitable<void> shutdown_signal() {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    asio::signal_set signals(ex);
    signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGTERM, ec);
    if (!ec) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    // A listener that cannot be installed counts as a stop, as the wait must end somehow.
    log::info(kTarget, "ctrl+c received, shutting down");
}

asio::awaitable<void> drain_for_update_handoff(std::shared_ptr<DaemonState> state, std::uint64_t drain_timeout_secs) {
    auto winner = co_await (shutdown_signal() || state->update_handoff->wait());
    bool handoff = winner.index() == 1;
    platform::notify_service_manager("STOPPING=1");
    if (handoff && state->restart_requested->load() && !g_handoff_for_update.load()) {
        log::info(kTarget, "restart requested - shutting down to restart");
    } else if (handoff) {
        log::info(kTarget, "daemon update complete - shutting down to hand off to replacement");
    }
    state->draining->store(true);
    // The cluster's final snapshot goes out here once cluster mode exists, bounded by
    // drain_timeout_secs ("draining cluster replication" …).
    (void)drain_timeout_secs;
    if (handoff) {
        log::info(kTarget, "drain complete, handing off to replacement process");
    } else {
        log::info(kTarget, "drain complete, shutting down");
    }
}

}  // namespace velk
