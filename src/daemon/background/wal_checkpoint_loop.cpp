#include "daemon/background/database_upkeep.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/periodic.hpp"
#include "daemon/db/database.hpp"

namespace velk::background {

boost::asio::awaitable<void> wal_checkpoint_loop(std::shared_ptr<db::Database> database) {
    FixedRate timer(std::chrono::seconds(300));
    while (true) {
        co_await timer.tick();
        // One short statement under the database lock: not worth a blocking thread.
        try {
            database->checkpoint_wal();
        } catch (const std::exception& e) {
            log::warn("velk_daemon", "WAL checkpoint failed", {{"error", e.what()}});
        }
    }
}

}  // namespace velk::background
