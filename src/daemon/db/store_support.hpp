#pragma once
// Helpers shared by the store implementations.

#include "daemon/db/connection.hpp"
#include "daemon/db/db_log.hpp"
#include "util/error.hpp"

namespace velk::db {

// Steps `stmt`; a failure is logged as `warning` and treated as the end of the rows.
inline bool step_or_warn(Statement& stmt, const char* warning) {
    try {
        return stmt.step();
    } catch (const std::exception& e) {
        log::warn(warning, {{"error", e.what()}});
        return false;
    }
}

// Steps `stmt`; a failure silently ends the rows.
inline bool step_or_end(Statement& stmt) {
    try {
        return stmt.step();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velk::db
