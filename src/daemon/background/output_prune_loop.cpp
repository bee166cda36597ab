#include <algorithm>
#include <limits>

#include "daemon/background/database_upkeep.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/periodic.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/session_output.hpp"

namespace velk::background {

namespace {
constexpr auto kFirstPrune = std::chrono::seconds(60);
constexpr auto kBetweenPrunes = std::chrono::seconds(600);
}  // namespace

boost::asio::awaitable<void> session_output_prune_loop(std::shared_ptr<db::Database> database, std::uint64_t keep_rows,
                                                       std::uint32_t max_age_days) {
    // The store counts in signed rows; a larger setting keeps everything anyway.
    const auto keep = static_cast<std::int64_t>(
        std::min<std::uint64_t>(keep_rows, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    co_await delay(kFirstPrune);
    while (true) {
        auto job = [database, keep, max_age_days] {
            return db::db_prune_session_output(*database, keep, max_age_days);
        };
        try {
            auto deleted = co_await run_blocking(std::move(job));
            if (deleted > 0) log::info(log_target::daemon, "pruned session output rows", {{"deleted", deleted}});
        } catch (const std::exception& e) {
            log::warn(log_target::daemon, "session output prune failed", {{"error", e.what()}});
        }
        co_await delay(kBetweenPrunes);
    }
}

}  // namespace velk::background
