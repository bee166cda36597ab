/*
 * Moves removal marks between the `removal_marks` table and the in-memory set, and keeps the
 * removed members in the same table under a kind of their own. Loading and saving both walk the
 * set through `each_kind`, so they agree on which kind goes with which field. `RemovalMarkWriter`
 * builds on the save: `save_soon` leaves a reader in `pending_` and starts a `write_pending` job
 * unless one is at work, and that job saves differences from `saved_` until nothing is pending.
 */
#include "daemon/cluster/state/removal_mark_store.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <map>
#include <string_view>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {
namespace {

using Marks = std::map<Uuid, SystemTime>;

// Each kind's name in the table and its marks in the set.
template <typename Set, typename Fn>
void each_kind(Set& set, Fn&& fn) {
    using db::MarkedTable;
    fn(std::string_view(db::marked_kind(MarkedTable::projects)), set.projects);
    fn(std::string_view(db::marked_kind(MarkedTable::teams)), set.teams);
    fn(std::string_view(db::marked_kind(MarkedTable::ssh_connections)), set.ssh_connections);
    fn(std::string_view(db::marked_kind(MarkedTable::ssh_credentials)), set.ssh_credentials);
    fn(std::string_view(db::marked_kind(MarkedTable::agent_docs)), set.agent_docs);
    fn(std::string_view(db::marked_kind(MarkedTable::agent_assets)), set.agent_assets);
}

// The map points into `set`, which must outlive it. A kind without marks gets an entry too, so
// `before.at(kind)` in the save finds each kind it asks for.
std::map<std::string_view, const Marks*> kind_maps(const wire::RemovalMarkSet& set) {
    std::map<std::string_view, const Marks*> out;
    each_kind(set, [&](std::string_view kind, const Marks& marks) { out[kind] = &marks; });
    return out;
}

}  // namespace

wire::RemovalMarkSet db_load_removal_marks(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load removal marks", [&] {
            std::map<std::string, std::map<Uuid, SystemTime>, std::less<>> by_kind;
            db::Statement stmt = c.cached("SELECT kind, id, removed_at FROM removal_marks");
            while (db::step_or_end(stmt)) {
                auto id = Uuid::try_parse(stmt.text(1));
                auto at = db::parse_db_time(stmt.text(2));
                // A row whose id or time does not parse is skipped without a report and the rest
                // still load. Rows of other kinds are gathered too, but no field below takes them.
                if (id && at) by_kind[stmt.text(0)][*id] = *at;
            }
            wire::RemovalMarkSet marks;
            each_kind(marks, [&](std::string_view kind, Marks& out) {
                if (auto it = by_kind.find(kind); it != by_kind.end()) out = std::move(it->second);
            });
            return marks;
        });
    });
}

void db_save_removal_marks(db::Database& database, const wire::RemovalMarkSet& saved,
                           const wire::RemovalMarkSet& marks) {
    database.with([&](db::Connection& c) {
        with_context("failed to save removal marks", [&] {
            db::Transaction tx(c);
            auto before = kind_maps(saved);
            each_kind(marks, [&](std::string_view kind, const Marks& of_kind) {
                // Only the difference is written: from {A: 1, B: 2, D: 4} to {A: 1, B: 5, C: 3}, A
                // is left alone, B and C are written and D is deleted.
                const Marks& was = *before.at(kind);
                for (const auto& [id, at] : of_kind) {
                    auto it = was.find(id);
                    if (it != was.end() && it->second == at) continue;
                    c.cached("INSERT OR REPLACE INTO removal_marks (kind, id, removed_at) VALUES (?1, ?2, ?3)")
                        .bind_all(std::string(kind), id.to_string(), db::format_db_time(at))
                        .run();
                }
                for (const auto& [id, _] : was)
                    if (!of_kind.contains(id))
                        c.cached("DELETE FROM removal_marks WHERE kind = ?1 AND id = ?2")
                            .bind_all(std::string(kind), id.to_string())
                            .run();
            });
            // One commit covers all the kinds: an exception on the way skips it, so the caller can
            // go on taking `saved` as its base.
            tx.commit();
        });
    });
}

namespace {
// Not a kind that `each_kind` visits, so the mark load leaves these rows out and the mark save
// does not touch them.
constexpr std::string_view kRemovedMember = "node";
}

std::vector<Uuid> db_load_removed_members(db::Database& database) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to load removed members", [&] {
            std::vector<Uuid> out;
            db::Statement stmt = c.cached("SELECT id FROM removal_marks WHERE kind = ?1");
            stmt.bind_all(std::string(kRemovedMember));
            while (db::step_or_end(stmt))
                if (auto id = Uuid::try_parse(stmt.text(0))) out.push_back(*id);
            return out;
        });
    });
}

void db_save_removed_member(db::Database& database, const Uuid& id, SystemTime removed_at) {
    database.with([&](db::Connection& c) {
        with_context("failed to save removed member", [&] {
            c.cached("INSERT OR REPLACE INTO removal_marks (kind, id, removed_at) VALUES (?1, ?2, ?3)")
                .bind_all(std::string(kRemovedMember), id.to_string(), db::format_db_time(removed_at))
                .run();
        });
    });
}

void db_clear_removed_members(db::Database& database) {
    database.with([&](db::Connection& c) {
        with_context("failed to readmit removed members", [&] {
            c.cached("DELETE FROM removal_marks WHERE kind = ?1").bind_all(std::string(kRemovedMember)).run();
        });
    });
}

void db_readmit_member(db::Database& database, const Uuid& id) {
    database.with([&](db::Connection& c) {
        with_context("failed to readmit a removed member", [&] {
            c.cached("DELETE FROM removal_marks WHERE kind = ?1 AND id = ?2")
                .bind_all(std::string(kRemovedMember), id.to_string())
                .run();
        });
    });
}

void RemovalMarkWriter::save_soon(std::function<wire::RemovalMarkSet()> read) {
    {
        std::lock_guard lock(mutex_);
        // A reader still waiting is replaced, not queued: three calls during one write lead to one
        // more write, with the third reader.
        pending_ = std::move(read);
        // The running job checks `pending_` under this lock before it ends, so it picks the new
        // reader up.
        if (writing_) return;
        writing_ = true;
    }
    boost::asio::post(blocking_pool().get_executor(), [self = shared_from_this()] { self->write_pending(); });
}

void RemovalMarkWriter::write_pending() {
    for (;;) {
        std::function<wire::RemovalMarkSet()> read;
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                // Cleared under the same lock that found nothing pending. With a gap between the
                // two, a call could still see a writer at work, post no job and leave its reader
                // unsaved.
                writing_ = false;
                return;
            }
            read = std::exchange(pending_, nullptr);
        }
        // Test seam: saves held back as if the daemon stopped before any came.
        if (test_hooks::hold_removal_mark_saves()) continue;
        try {
            auto marks = read();
            db_save_removal_marks(*database_, saved_, marks);
            // Moves forward only after the save went through: a failed one keeps the old base, so
            // the next save asked for covers the same differences again.
            saved_ = std::move(marks);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "failed to save removal marks", {{"error", e}});
        }
    }
}

}  // namespace velk::cluster
