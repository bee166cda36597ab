#include "daemon/db/session_output.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <optional>

#include "daemon/db/db_time.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::db {
namespace {

// Once this much output has been stored since, the page cache is given back.
constexpr std::size_t kReleaseAfterBytes = 256 * 1024;
// Output stored since the page cache was last given back (a daemon has one database).
std::atomic<std::size_t> g_stored_since_release{0};

// Beyond this many days the cut-off would precede any representable stored time: nothing is
// that old, so the age prune is skipped.
constexpr std::uint32_t kMaxPrunableAgeDays = 100000;

}  // namespace

void db_append_session_output(Database& db, const Uuid& session_id, std::span<const std::string> lines) {
    std::vector<std::string_view> texts(lines.begin(), lines.end());
    db_append_session_output(db, session_id, texts);
}

void db_append_session_output(Database& db, const Uuid& session_id, std::span<const std::string_view> lines) {
    const std::string id = session_id.to_string();
    db.with([&](Connection& c) {
        Transaction tx = with_context("failed to begin output transaction", [&] { return Transaction(c); });
        bool exists = with_context("failed to check session existence for output append",
                                   [&] { return c.cached("SELECT 1 FROM sessions WHERE id = ?1").bind(1, id).step(); });
        if (!exists) return;  // rolled back by tx
        Statement insert = with_context("failed to prepare output insert", [&] {
            return c.cached("INSERT INTO session_output (session_id, line, recorded_at) VALUES (?1, ?2, ?3)");
        });
        with_context("failed to append output", [&] {
            for (const auto& line : lines) {
                if (line.empty() || line.size() > kMaxOutputLineBytes) continue;
                // The line is the largest part of the row: SQLite reads it from here, uncopied.
                insert.bind(1, id).bind_unowned(2, line).bind(3, format_db_time(now_utc())).run();
            }
        });
        insert = Statement();
        with_context("failed to commit output transaction", [&] { tx.commit(); });
        // A flood's batches would fill the page cache with pages nobody reads again: they are
        // given back once they add up to a few hundred KB, however small each batch (a flood of
        // lines of a few KB), not held as the cache's 32 MiB.
        std::size_t bytes = 0;
        for (const auto& line : lines) bytes += line.size();
        if (g_stored_since_release.fetch_add(bytes) + bytes >= kReleaseAfterBytes) {
            g_stored_since_release.store(0);
            sqlite3_db_release_memory(c.handle());
        }
    });
}

std::vector<std::string> db_load_session_output_tail(Database& db, const Uuid& session_id, std::int64_t limit) {
    return db.with([&](Connection& c) {
        Statement stmt = with_context("failed to prepare output query", [&] {
            return c.cached("SELECT line FROM session_output WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2");
        });
        with_context("failed to query output", [&] { stmt.bind_all(session_id.to_string(), limit); });
        std::vector<std::string> lines;
        while (step_or_end(stmt)) {
            try {
                lines.push_back(stmt.text(0));
            } catch (const std::exception&) {
            }
        }
        std::reverse(lines.begin(), lines.end());
        return lines;
    });
}

namespace {

// The highest id of the next step of rows, after `after`, that `pick` lists in id order (its ?1
// is `after`; it binds its own other parameters); none at the end.
std::optional<std::int64_t> step_end(Statement pick, std::int64_t after) {
    if (!pick.bind(1, after).step()) return std::nullopt;
    return pick.optional_int64(0);
}

// Runs `remove` (rows with ids in (?1, ?2], its own parameters bound by the caller) over the ids
// `pick` lists, a few hundred rows at a time with the page cache given back after each: a prune
// in one statement read every stored line into the cache (32 MiB), and its numbering of the
// rows held a copy of every line besides.
std::int64_t delete_in_steps(Connection& c, const std::function<Statement()>& pick,
                             const std::function<Statement()>& remove) {
    std::int64_t deleted = 0;
    for (std::int64_t after = std::numeric_limits<std::int64_t>::min();;) {
        const auto last = step_end(pick(), after);
        if (!last) break;
        remove().bind(1, after).bind(2, *last).run();
        deleted += c.changes();
        sqlite3_db_release_memory(c.handle());
        after = *last;
    }
    return deleted;
}

}  // namespace

std::int64_t db_prune_session_output(Database& db, std::int64_t keep_rows, std::uint32_t max_age_days) {
    log::debug("pruning session output", {{"keep_rows", keep_rows}, {"max_age_days", max_age_days}});
    return db.with([&](Connection& c) {
        std::int64_t deleted = 0;
        if (max_age_days <= kMaxPrunableAgeDays) {
            const auto cutoff = format_db_time(now_utc() - std::chrono::seconds(std::int64_t{max_age_days} * 86400));
            with_context("failed to prune old session_output rows by age", [&] {
                deleted += delete_in_steps(
                    c,
                    [&] {
                        return c.cached(
                            "SELECT max(id) FROM (SELECT id FROM session_output WHERE id > ?1 "
                            "ORDER BY id LIMIT 256)");
                    },
                    [&] {
                        return std::move(c.cached("DELETE FROM session_output WHERE id > ?1 AND id <= ?2 "
                                                  "AND recorded_at < ?3 AND substr(line, 1, length(?4)) <> ?4")
                                             .bind(3, cutoff)
                                             .bind(4, kResizeMarker));
                    });
            });
        }
        with_context("failed to prune session_output rows by count", [&] {
            // Each session keeps its newest `keep_rows` rows, marker lines counted among them
            // (and never deleted): what goes is at or below the id of its next newest row.
            std::vector<std::string> sessions;
            for (auto list = c.cached("SELECT DISTINCT session_id FROM session_output"); list.step();)
                sessions.push_back(list.text(0));
            for (const auto& session : sessions) {
                auto newest_gone = c.cached(
                    "SELECT id FROM session_output WHERE session_id = ?1 "
                    "ORDER BY id DESC LIMIT 1 OFFSET ?2");
                if (!newest_gone.bind_all(session, keep_rows).step()) continue;
                const auto through = newest_gone.int64(0);
                newest_gone = Statement();
                deleted += delete_in_steps(
                    c,
                    [&] {
                        return std::move(
                            c.cached("SELECT max(id) FROM (SELECT id FROM session_output "
                                     "WHERE session_id = ?2 AND id > ?1 AND id <= ?3 ORDER BY id LIMIT 256)")
                                .bind(2, session)
                                .bind(3, through));
                    },
                    [&] {
                        return std::move(c.cached("DELETE FROM session_output WHERE session_id = ?3 AND id > ?1 "
                                                  "AND id <= ?2 AND substr(line, 1, length(?4)) <> ?4")
                                             .bind(3, session)
                                             .bind(4, kResizeMarker));
                    });
            }
        });
        return deleted;
    });
}

}  // namespace velk::db
