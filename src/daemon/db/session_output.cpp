#include "daemon/db/session_output.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "daemon/db/db_time.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::db {
namespace {

// A batch of at least this much output gives its cache pages back.
constexpr std::size_t kLargeBatchBytes = 256 * 1024;

// Beyond this many days the cut-off would precede any representable stored time: nothing is
// that old, so the age prune is skipped.
constexpr std::uint32_t kMaxPrunableAgeDays = 100000;

}  // namespace

void db_append_session_output(Database& db, const Uuid& session_id,
                              std::span<const std::string> lines) {
    std::vector<std::string_view> texts(lines.begin(), lines.end());
    db_append_session_output(db, session_id, texts);
}

void db_append_session_output(Database& db, const Uuid& session_id,
                              std::span<const std::string_view> lines) {
    const std::string id = session_id.to_string();
    db.with([&](Connection& c) {
        Transaction tx = with_context("failed to begin output transaction",
                                      [&] { return Transaction(c); });
        bool exists = with_context("failed to check session existence for output append", [&] {
            return c.cached("SELECT 1 FROM sessions WHERE id = ?1").bind(1, id).step();
        });
        if (!exists) return;  // rolled back by tx
        Statement insert = with_context("failed to prepare output insert", [&] {
            return c.cached(
                "INSERT INTO session_output (session_id, line, recorded_at) VALUES (?1, ?2, ?3)");
        });
        with_context("failed to append output", [&] {
            for (const auto& line : lines) {
                if (line.empty() || line.size() > kMaxOutputLineBytes) continue;
                insert.bind_all(id, line, format_db_time(now_utc())).run();
            }
        });
        insert = Statement();
        with_context("failed to commit output transaction", [&] { tx.commit(); });
        // A flood's batches would fill the page cache with pages nobody reads again: they are
        // given back at once, not held as the cache's 32 MiB.
        std::size_t bytes = 0;
        for (const auto& line : lines) bytes += line.size();
        if (bytes >= kLargeBatchBytes) sqlite3_db_release_memory(c.handle());
    });
}

std::vector<std::string> db_load_session_output_tail(Database& db, const Uuid& session_id,
                                                     std::int64_t limit) {
    return db.with([&](Connection& c) {
        Statement stmt = with_context("failed to prepare output query", [&] {
            return c.cached(
                "SELECT line FROM session_output WHERE session_id = ?1 ORDER BY id DESC LIMIT ?2");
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

std::int64_t db_prune_session_output(Database& db, std::int64_t keep_rows,
                                     std::uint32_t max_age_days) {
    log::debug("pruning session output", {{"keep_rows", keep_rows}, {"max_age_days", max_age_days}});
    return db.with([&](Connection& c) {
        std::int64_t deleted = 0;
        if (max_age_days <= kMaxPrunableAgeDays) {
            const auto cutoff = now_utc() - std::chrono::seconds(std::int64_t{max_age_days} * 86400);
            with_context("failed to prune old session_output rows by age", [&] {
                c.cached(
                     "DELETE FROM session_output WHERE recorded_at < ?1 "
                     "AND substr(line, 1, length(?2)) <> ?2")
                    .bind_all(format_db_time(cutoff), kResizeMarker)
                    .run();
                deleted += c.changes();
            });
        }
        with_context("failed to prune session_output rows by count", [&] {
            c.cached(
                 "DELETE FROM session_output WHERE id IN ("
                 "SELECT id FROM (SELECT id, line, ROW_NUMBER() OVER "
                 "(PARTITION BY session_id ORDER BY id DESC) AS rn FROM session_output) "
                 "WHERE rn > ?1 AND substr(line, 1, length(?2)) <> ?2)")
                .bind_all(keep_rows, kResizeMarker)
                .run();
            deleted += c.changes();
        });
        // The count reads every stored line: its pages are given back, not kept as the cache.
        sqlite3_db_release_memory(c.handle());
        return deleted;
    });
}

}  // namespace velk::db
