#pragma once
// Keeps data.sqlite3 from growing without bound: old session output is pruned, and the
// write-ahead log is folded back and truncated.
#include "util/awaitable.hpp"

#include <cstdint>
#include <memory>

namespace velk::db {
class Database;
}

namespace velk::background {

// First pass 60 s after start, then 600 s after each pass ended. The limits are the values at
// start-up.
boost::asio::awaitable<void> session_output_prune_loop(std::shared_ptr<db::Database> database, std::uint64_t keep_rows,
                                                       std::uint32_t max_age_days);
// A pass at once, then every 300 s.
boost::asio::awaitable<void> wal_checkpoint_loop(std::shared_ptr<db::Database> database);

}  // namespace velk::background
