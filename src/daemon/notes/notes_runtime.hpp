#pragma once
// What the notes domain shares between its handlers, its tasks and its sync loop: the last-sync
// cell, the resync wake-up and the turn that lets one sync at a time touch the vault's manifest.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/core/async_semaphore.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"

namespace velk {
class Runtime;
}

namespace velk::notes {

class NotesRuntime {
public:
    explicit NotesRuntime(boost::asio::any_io_executor executor) : resync_(executor, 1), look_(executor, 1) {}

    std::optional<std::int64_t> read_last_sync() const {
        std::lock_guard lock(mutex_);
        return last_sync_;
    }
    // Stores the current Unix time in whole seconds and returns it.
    std::int64_t record_last_sync_now() {
        const auto now = unix_seconds_now();
        std::lock_guard lock(mutex_);
        last_sync_ = now;
        return now;
    }

    // One stored wake-up: a raise while nobody waits is kept for the next wait.
    void raise_resync() { resync_.try_send(boost::system::error_code{}); }
    // True when woken by a raise, false when `timeout` passed first.
    boost::asio::awaitable<bool> wait_resync(std::chrono::steady_clock::duration timeout);
    void close() { resync_.close(); }
    // The vault watcher's: the settings changed, or the module stops; it looks again at once.
    void raise_look() { look_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<bool> wait_look(std::chrono::steady_clock::duration timeout);

    // Held for one whole sync pass (background or manual) and for each single-note transfer:
    // they all read and rewrite the one sync manifest, and two passes at once would each write
    // the other's notes or drop its entries.
    boost::asio::awaitable<AsyncSemaphore::Permit> sync_turn() { return sync_turn_->acquire(); }

    std::atomic<bool> stopping{false};

    // Where single-note transfers run: the client I/O runtime while the module runs (set and
    // cleared by it; its threads start with the first transfer), else the blocking pool.
    void set_transfer_runtime(Runtime* runtime) {
        std::lock_guard lock(mutex_);
        transfer_runtime_ = runtime;
    }
    boost::asio::any_io_executor transfer_executor() const;

private:
    std::shared_ptr<AsyncSemaphore> sync_turn_ = std::make_shared<AsyncSemaphore>(1);
    mutable std::mutex mutex_;
    std::optional<std::int64_t> last_sync_;
    Runtime* transfer_runtime_ = nullptr;
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    static boost::asio::awaitable<bool> wait_raised(Lasting<Wake> wake, std::chrono::steady_clock::duration timeout);
    Wake resync_;
    Wake look_;
};

// The daemon's one notes runtime, shared by the request routing, the module's loops and the
// cluster bridge.
std::shared_ptr<NotesRuntime> notes_runtime();

}  // namespace velk::notes
