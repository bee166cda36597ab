/*
 * Runs a replaceable callback for each SIGHUP, from a coroutine that waits on a signal set. The
 * constructor starts that loop, set_reload swaps the callback under the mutex the loop holds while
 * running it, and the destructor empties the callback before it cancels the wait. A do-nothing
 * handler covers the time before and after.
 */
#include "daemon/app/hangup_reload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/task_scope.hpp"

namespace velk {

namespace asio = boost::asio;

void ignore_hangup_until_handled();

struct HangupReload::Impl {
    explicit Impl(asio::any_io_executor ex) : signals(ex) {}
    // Removing the last handler restores the default action: a hang-up would end the process.
    ~Impl() {
        boost::system::error_code ignored;
        signals.clear(ignored);
        ignore_hangup_until_handled();
    }
    asio::signal_set signals;
    std::mutex mutex;
    std::function<void()> reload;  // run and replaced under mutex
};

namespace {

// Holds its own reference, so the signal set outlives the wait on it. A hang-up that arrives
// during a reload is queued by the set and served on the next round.
asio::awaitable<void> serve_hangups(std::shared_ptr<HangupReload::Impl> impl) {
    while (true) {
        auto [ec, signal] = co_await impl->signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Run under the lock, so that set_reload(nullptr) waits for a reload in progress.
        std::lock_guard lock(impl->mutex);
        if (impl->reload)
            impl->reload();
        else
            log::info(log_target::lifecycle, "SIGHUP received - no configuration loaded yet, nothing to reload");
    }
}

extern "C" void ignore_signal(int) {}

}  // namespace

void ignore_hangup_until_handled() {
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by the signal are resumed where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
}

HangupReload::HangupReload(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(executor)), tasks_(std::make_unique<TaskScope>()) {
    boost::system::error_code ec;
    impl_->signals.add(SIGHUP, ec);
    if (ec) {
        log::warn(log_target::daemon, "cannot handle SIGHUP - configuration reloads only follow the file",
                  {{"error", ec.message()}});
        return;
    }
    tasks_->spawn(executor, serve_hangups(impl_));
}

// Clearing the callback first waits out a running reload; the cancelled wait then ends the loop
// with an error code.
HangupReload::~HangupReload() {
    set_reload(nullptr);
    boost::system::error_code ignored;
    impl_->signals.cancel(ignored);
}

// Must not be called from within the reload itself, which already runs under this non-recursive
// mutex.
void HangupReload::set_reload(std::function<void()> reload) {
    std::lock_guard lock(impl_->mutex);
    impl_->reload = std::move(reload);
}

}  // namespace velk
