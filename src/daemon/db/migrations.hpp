#pragma once
// The numbered schema migrations of data.sqlite3.
#include <cstdint>
#include <span>

#include "daemon/db/connection.hpp"

namespace velk::db {

// The step numbers that exist, ascending (15, 16, 18 and 21 were never used).
std::span<const std::uint32_t> migration_steps();

// Runs one step on `conn`, in the caller's transaction. Throws velk::Error with the step's context.
void run_migration(Connection& conn, std::uint32_t step);

}  // namespace velk::db
