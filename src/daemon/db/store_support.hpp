#pragma once
// Helpers shared by the store implementations.

#include <cstddef>
#include <map>
#include <string_view>
#include <vector>

#include "daemon/db/connection.hpp"
#include "daemon/db/db_log.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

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

// The ids in the first column of `select`'s rows; text that is no id names no record and is left out.
inline std::vector<Uuid> select_ids(Connection& c, std::string_view select) {
    std::vector<Uuid> ids;
    Statement s = c.cached(select);
    while (s.step())
        if (auto id = Uuid::try_parse(s.text(0))) ids.push_back(*id);
    return ids;
}

// Stores each of `records` through `store` (true when it wrote its row), in one transaction; one
// that throws is told to `failed` with its key and the others are stored. Yields how many were
// written.
template <typename Key, typename Record, typename Store, typename Failed>
std::size_t store_each(Connection& c, const std::map<Key, Record>& records, Store store, const Failed& failed) {
    std::size_t written = 0;
    Transaction tx(c);
    for (const auto& [key, record] : records) try {
            if (store(record)) ++written;
        } catch (const std::exception& e) {
            failed(key, e);
        }
    tx.commit();
    return written;
}

}  // namespace velk::db
