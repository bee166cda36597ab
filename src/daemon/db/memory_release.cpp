#include "daemon/db/memory_release.hpp"

#include <sqlite3.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>

#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"

namespace velk::db {

namespace {

// Long enough for a burst of releases (a hundred clients leaving at once) to end first.
constexpr std::chrono::seconds kSettle{2};
std::atomic<bool> pending{false};

}  // namespace

void release_memory_soon(const std::shared_ptr<Database>& db) {
    if (pending.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(blocking_pool().get_executor(), kSettle);
    timer->async_wait([timer, weak = std::weak_ptr<Database>(db)](const boost::system::error_code& ec) {
        pending.store(false);
        if (ec) return;
        if (auto database = weak.lock()) {
            try {
                // Pages of the cache no statement uses: what a flood's stored output filled it with.
                database->with([](Connection& c) { sqlite3_db_release_memory(c.handle()); });
            } catch (const std::exception&) {
            }
        }
    });
}

}  // namespace velk::db
