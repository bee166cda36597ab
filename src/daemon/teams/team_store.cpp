/*
 * Stores teams, their accounts and nodes, their chat messages and the members' inboxes in SQLite
 * tables, and reads them back. A writer that changes several tables does so in one transaction, so
 * a team and its accounts, or a message and its inbox copies, are stored together or not at all.
 * Lists and nested records are kept as JSON text in the team's own row. Loading teams is lenient:
 * a bad column falls back to a default and a bad row is skipped. Loading messages or an inbox is
 * strict: one unreadable row fails the whole call. ensure_team_tables has to run before accounts,
 * nodes or tombstones are used.
 */
#include "daemon/teams/team_store.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "wire/json_text.hpp"

namespace velk::teams {

namespace {

// An absent id is bound as SQL NULL, not as an empty string, so the loaders' optional_text gives
// back an absent id.
std::optional<std::string> opt_uuid_text(const std::optional<Uuid>& id) {
    if (!id) return std::nullopt;
    return id->to_string();
}

// A JSON column that does not decode keeps the field's default and is reported.
template <typename T>
void read_column(const std::string& team_id, const char* column, const std::string& text, T& out) {
    try {
        // The text is decoded completely before the result is assigned, so a text that breaks off
        // halfway cannot leave `out` partly filled.
        out = wire::from_json_text<T>(text);
    } catch (const std::exception& e) {
        // The exception ends here, so one bad column costs the team only that column and the
        // caller goes on with the next one.
        log::warn(log_target::teams, "stored team column does not decode; using its default",
                  {{"team_id", team_id}, {"column", column}, {"error", e.what()}});
    }
}

// A team that finished ("completed") or was broken up ("disbanded") is no longer live either.
wire::TeamStatus stored_status(std::string_view text) {
    // Any other text, an unknown one included, reads as Active, so a status never makes a row
    // unreadable. The word itself is not kept: a row that said "completed" gets the wire name of
    // Inactive when the team is next saved.
    if (text == "inactive" || text == "completed" || text == "disbanded") return wire::TeamStatus::Inactive;
    return wire::TeamStatus::Active;
}

}  // namespace

// Can be run again on a database that has the tables: they keep their rows, and also their
// columns, so a column added to these statements would not reach an existing table. The primary
// keys matter to the writers below, since INSERT OR REPLACE uses them to find the row it replaces.
void ensure_team_tables(db::Database& db) {
    db.with([](db::Connection& c) {
        c.execute_batch(
            "CREATE TABLE IF NOT EXISTS team_tombstones (team_id TEXT PRIMARY KEY, removed_at TEXT NOT NULL);"
            "CREATE TABLE IF NOT EXISTS team_accounts (id TEXT PRIMARY KEY, team_id TEXT NOT NULL, run_as_user TEXT);"
            "CREATE TABLE IF NOT EXISTS team_nodes (team_id TEXT PRIMARY KEY, node_id TEXT NOT NULL);");
    });
}

namespace {

// Replaces by the account's id alone, so an id stored before under another team moves to this one.
// An absent user is stored as NULL, which is still a row and so differs from having no account
// stored. Opens no transaction of its own, which lets db_save_team include it in its own.
void write_account(db::Connection& c, const StoredTeamAccount& account) {
    c.cached("INSERT OR REPLACE INTO team_accounts (id, team_id, run_as_user) VALUES (?1, ?2, ?3)")
        .bind(1, account.id.to_string())
        .bind(2, account.team_id.to_string())
        .bind(3, account.run_as_user)
        .run();
}

}  // namespace

// Writes the whole team, not a difference: the row with the same id is replaced, so the caller
// must pass a complete and current team or the newer stored values are lost. A new column needs
// its place in the column list, the placeholders and the binds here, and in the SELECT and the
// indexes of db_load_teams.
void db_save_team(db::Database& db, const wire::Team& t, const std::vector<StoredTeamAccount>& accounts) {
    db.with([&](db::Connection& c) {
        with_context("failed to save team", [&] {
            db::Transaction tx(c);
            for (const auto& account : accounts) write_account(c, account);
            c.cached(
                 "INSERT OR REPLACE INTO teams (id, name, leader_session_id, worker_session_ids, status, created_at, "
                 "last_active, project_id, worker_results, final_result, leader_agent, worker_agents, headless, "
                 "root_dir, updated_at, permission_mode, worker_roles, leader_instructions, worker_instructions, "
                 "worker_meta, queued_assignments) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                 "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)")
                .bind(1, t.id.to_string())
                .bind(2, t.name)
                .bind(3, t.leader_session_id.to_string())
                .bind(4, wire::to_json_text(t.worker_session_ids))
                .bind(5, std::string(wire::wire_name(t.status)))
                .bind(6, db::format_db_time(t.created_at))
                .bind(7, db::format_db_time(t.last_active))
                .bind(8, opt_uuid_text(t.project_id))
                .bind(9, wire::to_json_text(t.worker_results))
                .bind(10, t.final_result)
                .bind(11, wire::to_json_text(t.leader_agent))
                .bind(12, wire::to_json_text(t.worker_agents))
                .bind(13, t.headless)
                .bind(14, t.root_dir)
                .bind(15, db::format_db_time(t.updated_at))
                .bind(16, std::string(wire::wire_name(t.permission_mode)))
                .bind(17, wire::to_json_text(t.worker_roles))
                .bind(18, t.leader_instructions)
                .bind(19, t.worker_instructions)
                .bind(20, wire::to_json_text(t.worker_meta))
                .bind(21, wire::to_json_text(t.queued_assignments))
                .run();
            // A copy that does not name its node (a peer's that predates it) keeps the one known.
            if (t.node_id)
                c.cached("INSERT OR REPLACE INTO team_nodes (team_id, node_id) VALUES (?1, ?2)")
                    .bind(1, t.id.to_string())
                    .bind(2, t.node_id->to_string())
                    .run();
            // Accounts, team row and node take effect together here; an exception before this
            // point leaves the stored team as it was.
            tx.commit();
        });
    });
}

// Removes the team with everything stored under its id and leaves a tombstone, which
// db_load_removed_teams returns after a restart. All of it is one transaction, so there is no
// tombstone for a team whose rows stayed. Deleting the same id again renews the tombstone's time,
// and saving a team does not clear it.
void db_delete_team(db::Database& db, const Uuid& team_id) {
    const std::string id = team_id.to_string();
    db.with([&](db::Connection& c) {
        with_context("failed to delete team", [&] {
            db::Transaction tx(c);
            db::delete_marked_row(c, db::MarkedTable::teams, id);
            c.cached("DELETE FROM team_outbox WHERE team_id = ?1").bind(1, id).run();
            c.cached("DELETE FROM team_messages WHERE team_id = ?1").bind(1, id).run();
            c.cached("DELETE FROM team_accounts WHERE team_id = ?1").bind(1, id).run();
            c.cached("DELETE FROM team_nodes WHERE team_id = ?1").bind(1, id).run();
            c.cached("INSERT OR REPLACE INTO team_tombstones (team_id, removed_at) VALUES (?1, ?2)")
                .bind(1, id)
                .bind(2, db::format_db_time(now_utc()))
                .run();
            tx.commit();
        });
    });
}

std::vector<wire::Team> db_load_teams(db::Database& db) {
    return db.with([&](db::Connection& c) {
        // Only reading a row is guarded by the catch below; a query that cannot be prepared, for
        // example because a column is missing, fails the whole load. The LEFT JOIN keeps teams
        // without a stored node, whose last column is then NULL.
        db::Statement stmt = with_context("failed to prepare team query", [&] {
            return c.cached(
                "SELECT t.id, t.name, t.leader_session_id, t.worker_session_ids, t.status, t.created_at, "
                "t.last_active, "
                "t.project_id, t.worker_results, t.final_result, t.leader_agent, t.worker_agents, t.headless, "
                "t.root_dir, t.updated_at, t.permission_mode, t.worker_roles, t.leader_instructions, "
                "t.worker_instructions, t.worker_meta, t.queued_assignments, n.node_id FROM teams t "
                "LEFT JOIN team_nodes n ON n.team_id = t.id");
        });
        std::vector<wire::Team> out;
        while (db::step_or_end(stmt)) {
            // Declared outside the try so that the warning can still name the row when a later
            // column throws.
            std::string id_text;
            try {
                id_text = stmt.text(0);
                wire::Team t;
                // The team's id and its leader's id are parsed strictly, because a team is of no
                // use without them: a bad one throws and the row is skipped. A bad project or node
                // id only leaves that field empty.
                t.id = Uuid::parse(id_text);
                t.name = stmt.text(1);
                t.leader_session_id = Uuid::parse(stmt.text(2));
                read_column(id_text, "worker_session_ids", stmt.text(3), t.worker_session_ids);
                t.status = stored_status(stmt.text(4));
                // Unreadable times fall back in a chain: creation to the present moment, then last
                // activity and last update to the creation time. With only last_active damaged, a
                // team created at 10:00 loads as last active at 10:00.
                t.created_at = db::parse_db_time_lenient(stmt.text(5)).value_or(now_utc());
                t.last_active = db::parse_db_time_lenient(stmt.text(6)).value_or(t.created_at);
                if (auto p = stmt.optional_text(7)) t.project_id = Uuid::try_parse(*p);
                read_column(id_text, "worker_results", stmt.text(8), t.worker_results);
                t.final_result = stmt.optional_text(9);
                read_column(id_text, "leader_agent", stmt.text(10), t.leader_agent);
                read_column(id_text, "worker_agents", stmt.text(11), t.worker_agents);
                t.headless = stmt.int64(12) != 0;
                t.root_dir = stmt.optional_text(13);
                if (auto u = stmt.optional_text(14))
                    t.updated_at = db::parse_db_time_lenient(*u).value_or(t.created_at);
                else
                    t.updated_at = t.created_at;
                // This column holds the bare wire name, while read_column expects JSON, so quotes
                // are put around it: a stored abc is decoded as "abc".
                read_column(id_text, "permission_mode", "\"" + stmt.text(15) + "\"", t.permission_mode);
                read_column(id_text, "worker_roles", stmt.text(16), t.worker_roles);
                t.leader_instructions = stmt.optional_text(17);
                t.worker_instructions = stmt.optional_text(18);
                read_column(id_text, "worker_meta", stmt.text(19), t.worker_meta);
                read_column(id_text, "queued_assignments", stmt.text(20), t.queued_assignments);
                if (auto n = stmt.optional_text(21)) t.node_id = Uuid::try_parse(*n);
                out.push_back(std::move(t));
            } catch (const std::exception& e) {
                log::warn(log_target::teams, "stored team row is unreadable; skipped",
                          {{"team_id", id_text}, {"error", e.what()}});
            }
        }
        return out;
    });
}

// Stores one account without rewriting its team's row; a single statement needs no transaction
// around it.
void db_save_team_account(db::Database& db, const StoredTeamAccount& account) {
    db.with([&](db::Connection& c) {
        with_context("failed to save a team's account", [&] { write_account(c, account); });
    });
}

std::vector<StoredTeamAccount> db_load_team_accounts(db::Database& db) {
    return db.with([&](db::Connection& c) {
        db::Statement stmt = c.cached("SELECT id, team_id, run_as_user FROM team_accounts");
        std::vector<StoredTeamAccount> out;
        while (db::step_or_end(stmt)) {
            auto id = Uuid::try_parse(stmt.text(0));
            auto team = Uuid::try_parse(stmt.text(1));
            // The SELECT gives the account's id first, but StoredTeamAccount takes the team first.
            // Both are Uuid, so swapping them would still compile. A row with an unreadable id is
            // left out without a warning.
            if (id && team) out.push_back(StoredTeamAccount{*team, *id, stmt.optional_text(2)});
        }
        return out;
    });
}

// Writes the same row as db_save_team does for a team that names its node, so the later of the two
// wins. It does not look at the teams table, so a node can be recorded for a team that has no row
// there.
void db_save_team_node(db::Database& db, const Uuid& team_id, const Uuid& node_id) {
    db.with([&](db::Connection& c) {
        with_context("failed to save a team's node", [&] {
            c.cached("INSERT OR REPLACE INTO team_nodes (team_id, node_id) VALUES (?1, ?2)")
                .bind(1, team_id.to_string())
                .bind(2, node_id.to_string())
                .run();
        });
    });
}

// Reads the table directly, so it also returns nodes of teams without a stored row, which the join
// in db_load_teams does not show.
std::map<Uuid, Uuid> db_load_team_nodes(db::Database& db) {
    return db.with([&](db::Connection& c) {
        db::Statement stmt = c.cached("SELECT team_id, node_id FROM team_nodes");
        std::map<Uuid, Uuid> out;
        while (db::step_or_end(stmt)) {
            auto team = Uuid::try_parse(stmt.text(0));
            auto node = Uuid::try_parse(stmt.text(1));
            if (team && node) out[*team] = *node;
        }
        return out;
    });
}

// The removal times are not returned, and the ids come in no particular order.
std::vector<Uuid> db_load_removed_teams(db::Database& db) {
    return db.with([&](db::Connection& c) {
        db::Statement stmt = c.cached("SELECT team_id FROM team_tombstones");
        std::vector<Uuid> out;
        while (db::step_or_end(stmt)) {
            if (auto id = Uuid::try_parse(stmt.text(0))) out.push_back(*id);
        }
        return out;
    });
}

namespace {

// A message without an addressee gets a NULL to_session_id. This is a plain INSERT, so unlike the
// team writers it never overwrites.
void insert_message(db::Connection& c, const Uuid& team_id, const wire::TeamChatMessage& m) {
    c.cached(
         "INSERT INTO team_messages (message_id, team_id, from_session_id, to_session_id, payload, "
         "sent_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, m.id.to_string())
        .bind(2, team_id.to_string())
        .bind(3, m.from_session_id.to_string())
        .bind(4, opt_uuid_text(m.to_session_id))
        .bind(5, m.payload)
        .bind(6, db::format_db_time(m.sent_at))
        .run();
}

// Numbers run separately for each team and session, so one message can have different numbers in
// two inboxes. Reading the highest number and inserting the next belong together: the caller's
// transaction has to cover both.
void append_outbox(db::Connection& c, const Uuid& team_id, const Uuid& session_id, const Uuid& from_session_id,
                   const std::string& payload) {
    db::Statement max =
        c.cached("SELECT COALESCE(MAX(seq), 0) FROM team_outbox WHERE team_id = ?1 AND session_id = ?2");
    max.bind(1, team_id.to_string()).bind(2, session_id.to_string());
    std::int64_t seq = 1;
    // COALESCE turns the NULL of an empty inbox into 0, so the first entry gets 1; with 1 to 3
    // stored, the next gets 4.
    if (db::step_or_end(max)) seq = max.int64(0) + 1;
    // Ends the read of team_outbox before the insert writes to it; the cached statement is used
    // again for the next target.
    max.reset();
    c.cached(
         "INSERT INTO team_outbox (team_id, session_id, seq, from_session_id, payload, delivered_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind(1, team_id.to_string())
        .bind(2, session_id.to_string())
        .bind(3, seq)
        .bind(4, from_session_id.to_string())
        .bind(5, payload)
        .bind(6, db::format_db_time(now_utc()))
        .run();
}

}  // namespace

// Adds to the team's history only; no inbox receives the message.
void db_insert_team_message(db::Database& db, const Uuid& team_id, const wire::TeamChatMessage& m) {
    db.with([&](db::Connection& c) {
        // Message ids are unique: a second insert of one fails and leaves the first row as it was.
        with_context("failed to insert team message", [&] { insert_message(c, team_id, m); });
    });
}

// Stores the message in the history and a copy of its payload in the inbox of each target. With no
// targets only the history changes.
void db_store_team_relay(db::Database& db, const Uuid& team_id, const wire::TeamChatMessage& m,
                         const std::vector<Uuid>& targets) {
    db.with([&](db::Connection& c) {
        with_context("failed to store team message", [&] {
            db::Transaction tx(c);
            // Goes first so that a message id already stored fails here, and the repeated message
            // is not put into the inboxes a second time.
            insert_message(c, team_id, m);
            for (const auto& t : targets) append_outbox(c, team_id, t, m.from_session_id, m.payload);
            tx.commit();
        });
    });
}

// Messages are ordered by their sending time, and rowid keeps those with equal times in the order
// they were inserted. A team without messages gives an empty list.
std::vector<wire::TeamChatMessage> db_load_team_messages(db::Database& db, const Uuid& team_id) {
    return db.with([&](db::Connection& c) {
        db::Statement stmt = c.cached(
            "SELECT message_id, from_session_id, to_session_id, payload, sent_at FROM team_messages "
            "WHERE team_id = ?1 ORDER BY sent_at, rowid");
        stmt.bind(1, team_id.to_string());
        std::vector<wire::TeamChatMessage> out;
        while (db::step_or_end(stmt)) {
            wire::TeamChatMessage m;
            m.id = Uuid::parse(stmt.text(0));
            m.from_session_id = Uuid::parse(stmt.text(1));
            if (auto to = stmt.optional_text(2)) m.to_session_id = Uuid::parse(*to);
            m.payload = stmt.text(3);
            auto sent = db::parse_db_time_lenient(stmt.text(4));
            // The time decides a message's place in the history, so none is made up; the error
            // names the message and ends the load.
            if (!sent) throw Error("unreadable time of team message " + m.id.to_string());
            m.sent_at = *sent;
            out.push_back(std::move(m));
        }
        return out;
    });
}

// Returns the entries after since_seq, which is itself excluded: with 1 to 4 stored, 3 gives only
// entry 4, and 0 gives all, since numbering starts at 1. A reader continues by passing the highest
// number it has seen. Reading removes nothing, so the same call can be repeated.
std::vector<wire::InboxEntry> db_load_team_outbox(db::Database& db, const Uuid& team_id, const Uuid& session_id,
                                                  std::uint64_t since_seq) {
    return db.with([&](db::Connection& c) {
        db::Statement stmt = c.cached(
            "SELECT seq, from_session_id, payload, delivered_at FROM team_outbox "
            "WHERE team_id = ?1 AND session_id = ?2 AND seq > ?3 ORDER BY seq");
        stmt.bind(1, team_id.to_string()).bind(2, session_id.to_string()).bind(3, static_cast<std::int64_t>(since_seq));
        std::vector<wire::InboxEntry> out;
        while (db::step_or_end(stmt)) {
            wire::InboxEntry e;
            e.seq = static_cast<std::uint64_t>(stmt.int64(0));
            e.from_session_id = Uuid::parse(stmt.text(1));
            e.payload = stmt.text(2);
            auto at = db::parse_db_time_lenient(stmt.text(3));
            if (!at) throw Error("unreadable time of inbox row " + std::to_string(e.seq));
            e.delivered_at = *at;
            out.push_back(std::move(e));
        }
        return out;
    });
}

}  // namespace velk::teams
