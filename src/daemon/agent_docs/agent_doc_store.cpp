/*
 * Turns document and asset records into rows of agent_docs and agent_assets, and back again. A
 * write goes from record to Row (doc_row, asset_row) and then to write_doc or write_asset, which
 * insert or update by id; a read goes through doc_from_row or asset_from_row, which throw on a
 * column they cannot decode. Columns are matched by position, so the SELECT texts, the Row
 * builders, the bind counts and the row indexes have to change together. Records from a peer use
 * the same writers, but store_replicated first compares each with the stored row to decide whether
 * to write it.
 */
#include "daemon/agent_docs/agent_doc_store.hpp"

#include <utility>

#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json/reader.hpp"

namespace velk::agent_docs {

namespace {

using db::Connection;
using db::Statement;
namespace scope_v = wire::agent_doc_scope;

std::string scope_kind_text(const wire::AgentDocScope& scope) {
    return scope.kind() == wire::AgentDocScopeKind::User ? "user" : "project";
}

// Absent for a user scope. scope_from_row does not look at project_id when the kind is user, but
// refuses a project row that lacks one.
std::optional<std::string> scope_project_text(const wire::AgentDocScope& scope) {
    if (const auto* p = scope.get_if<scope_v::Project>()) return p->project_id.to_string();
    return std::nullopt;
}

// Builds the array by hand around each target's own JSON. An empty list gives "[]", which
// parse_targets reads back as an empty list.
std::string targets_json(const std::vector<wire::AgentDocTarget>& targets) {
    std::string out = "[";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (i) out += ',';
        wire::write(out, targets[i]);
    }
    out += ']';
    return out;
}

// Anything but an array is an error, and doc_from_row replaces whatever is thrown here with one
// fixed text. The arena is declared first so that it outlives the nodes parsed with it.
std::vector<wire::AgentDocTarget> parse_targets(const std::string& text) {
    json::Arena arena;
    const json::Node v = json::parse(text, arena);
    if (v.kind() != json::Kind::Array) throw Error("not an array");
    std::vector<wire::AgentDocTarget> out;
    for (const auto& item : v.as_array()) {
        wire::AgentDocTarget t;
        wire::read(item, t);
        out.push_back(std::move(t));
    }
    return out;
}

// Maps scope columns; `what` names the record in the error texts ("agent doc" or "asset").
wire::AgentDocScope scope_from_row(const std::string& kind, const std::optional<std::string>& project_id,
                                   const std::string& unknown, const std::string& missing) {
    if (kind == "user") return wire::AgentDocScope(scope_v::User{});
    if (kind != "project") throw Error(unknown + " '" + kind + "'");
    if (!project_id) throw Error(missing);
    auto id = Uuid::try_parse(*project_id);
    if (!id) throw Error("invalid project_id");
    return wire::AgentDocScope(scope_v::Project{*id});
}

SystemTime time_from_row(const std::string& text, const char* error) {
    auto t = db::parse_db_time(text);
    if (!t) throw Error(error);
    return *t;
}

// A macro and not a constant, because the WHERE variant is made by joining adjacent string
// literals at compile time. doc_from_row reads these columns by index, from 0 for id to 5 for
// updated_at.
#define VELK_AGENT_DOC_SELECT "SELECT id, scope_kind, project_id, targets, created_at, updated_at FROM agent_docs"
constexpr const char* kDocColumns = VELK_AGENT_DOC_SELECT;
constexpr const char* kDocById = VELK_AGENT_DOC_SELECT " WHERE id = ?1";

wire::AgentDocRecord doc_from_row(const Statement& row) {
    wire::AgentDocRecord doc;
    std::string id = row.text(0), kind = row.text(1), targets = row.text(3);
    auto project_id = row.optional_text(2);
    std::string created = row.text(4), updated = row.text(5);
    // The try covers the targets alone, so a bad id, scope or time further down keeps its own
    // message.
    try {
        doc.targets = parse_targets(targets);
    } catch (const std::exception&) {
        throw Error("invalid agent doc targets JSON");
    }
    auto parsed = Uuid::try_parse(id);
    if (!parsed) throw Error("invalid agent doc id");
    doc.id = *parsed;
    doc.scope =
        scope_from_row(kind, project_id, "unknown agent doc scope", "project-scope agent doc missing project_id");
    doc.created_at = time_from_row(created, "invalid created_at");
    doc.updated_at = time_from_row(updated, "invalid updated_at");
    return doc;
}

// asset_from_row depends on this order, from 0 for id to 7 for updated_at. Of the two scope
// filters, the user one takes no parameter and the project one expects the project id as ?1.
#define VELK_AGENT_ASSET_SELECT \
    "SELECT id, scope_kind, project_id, kind, rel_path, content, created_at, updated_at FROM agent_assets"
constexpr const char* kAssetColumns = VELK_AGENT_ASSET_SELECT;
constexpr const char* kAssetById = VELK_AGENT_ASSET_SELECT " WHERE id = ?1";
constexpr const char* kUserAssets = VELK_AGENT_ASSET_SELECT " WHERE scope_kind = 'user'";
constexpr const char* kProjectAssets = VELK_AGENT_ASSET_SELECT " WHERE scope_kind = 'project' AND project_id = ?1";

wire::AgentAssetRecord asset_from_row(const Statement& row) {
    wire::AgentAssetRecord asset;
    auto parsed = Uuid::try_parse(row.text(0));
    if (!parsed) throw Error("invalid asset id");
    asset.id = *parsed;
    asset.scope = scope_from_row(row.text(1), row.optional_text(2), "unknown asset scope",
                                 "project-scope asset missing project_id");
    // asset_row stores the wire name of the kind, so a new kind needs a branch here as well.
    // Without one its rows throw, and a listing that meets such a row fails.
    std::string kind = row.text(3);
    if (kind == "skill")
        asset.kind = wire::AgentAssetKind::Skill;
    else if (kind == "agent")
        asset.kind = wire::AgentAssetKind::Agent;
    else if (kind == "command")
        asset.kind = wire::AgentAssetKind::Command;
    else
        throw Error("unknown asset kind '" + kind + "'");
    asset.rel_path = row.text(4);
    asset.content = row.text(5);
    asset.created_at = time_from_row(row.text(6), "invalid created_at");
    asset.updated_at = time_from_row(row.text(7), "invalid updated_at");
    return asset;
}

// Each row is mapped while the statement still stands on it. A throw from `map` ends the loop, so
// one undecodable row fails the whole list instead of being skipped.
template <typename T, typename Map>
std::vector<T> collect(Statement& stmt, Map map) {
    std::vector<T> out;
    while (stmt.step()) out.push_back(map(stmt));
    return out;
}

// A record's columns as they are stored, after the id; a stored row equal to them holds the record.
using Columns = std::vector<std::optional<std::string>>;

// The id is bound as ?1 and the columns from ?2 onwards. updated_at has to stay last, because
// store_replicated takes the stored time from back().
struct Row {
    std::string id;
    Columns columns;  // the last one is updated_at
};

// Targets are serialized ahead of the return so that a failure there carries its own context. The
// result has five columns, the number write_doc binds.
Row doc_row(const wire::AgentDocRecord& d) {
    std::string targets;
    with_context("failed to serialize targets", [&] { targets = targets_json(d.targets); });
    return {d.id.to_string(),
            {scope_kind_text(d.scope), scope_project_text(d.scope), std::move(targets),
             db::format_db_time(d.created_at), db::format_db_time(d.updated_at)}};
}

Row asset_row(const wire::AgentAssetRecord& a) {
    return {a.id.to_string(),
            {scope_kind_text(a.scope), scope_project_text(a.scope), std::string(wire::wire_name(a.kind)), a.rel_path,
             a.content, db::format_db_time(a.created_at), db::format_db_time(a.updated_at)}};
}

// Expands to bind_all(r.id, r.columns[0], r.columns[1], …). The index is unchecked, so the
// sequence must be as long as the columns: 5 for a document, filling ?2 to ?6, and 7 for an asset,
// filling ?2 to ?8.
template <std::size_t... I>
void bind_columns(Statement& s, const Row& r, std::index_sequence<I...>) {
    s.bind_all(r.id, r.columns[I]...);
}

// content and pointer_to get empty text on insert and are missing from the update list, so a row
// that already exists keeps what it holds in them.
void write_doc(Connection& c, const Row& r) {
    Statement s = c.cached(
        "INSERT INTO agent_docs (id, scope_kind, project_id, targets, created_at, updated_at, content, pointer_to) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '', '') ON CONFLICT(id) DO UPDATE SET "
        "scope_kind = excluded.scope_kind, project_id = excluded.project_id, targets = excluded.targets, "
        "created_at = excluded.created_at, updated_at = excluded.updated_at");
    bind_columns(s, r, std::make_index_sequence<5>{});
    s.run();
}

// For an existing id the update replaces created_at too, so a caller that wants the first creation
// time kept must pass it in.
void write_asset(Connection& c, const Row& r) {
    Statement s = c.cached(
        "INSERT INTO agent_assets (id, scope_kind, project_id, kind, rel_path, content, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
        "scope_kind = excluded.scope_kind, project_id = excluded.project_id, kind = excluded.kind, "
        "rel_path = excluded.rel_path, content = excluded.content, created_at = excluded.created_at, "
        "updated_at = excluded.updated_at");
    bind_columns(s, r, std::make_index_sequence<7>{});
    s.run();
}

// The `n` stored columns of row `id` (`select` reads them in Row's order), if any.
std::optional<Columns> stored_columns(Connection& c, const char* select, const std::string& id, std::size_t n) {
    Statement s = c.cached(select);
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    Columns out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(s.optional_text(static_cast<int>(i)));
    return out;
}

// Each record stored unless the stored row is newer, or holds it already; in one transaction.
template <typename Record, typename ToRow, typename Write>
std::size_t store_replicated(db::Database& db, const std::map<Uuid, Record>& records, const char* select, ToRow to_row,
                             Write write, const char* context, const ReplicatedStoreFailure& failed) {
    return db.with([&](Connection& c) {
        return with_context(context, [&] {
            auto store = [&](const Record& record) {
                const Row row = to_row(record);
                if (auto stored = stored_columns(c, select, row.id, row.columns.size())) {
                    // The stored text is compared column by column, so an unchanged record costs
                    // one read and no write; false means nothing was written.
                    if (*stored == row.columns) return false;
                    // A tie goes to the incoming record: with 10:00:05 stored, a record stamped
                    // 10:00:04 is skipped, while one stamped 10:00:05 with other targets is
                    // written. A stored time that is NULL or does not parse cannot hold a record
                    // back either.
                    const auto& at = stored->back();
                    if (auto stored_at = at ? db::parse_db_time(*at) : std::nullopt;
                        stored_at && *stored_at > record.updated_at)
                        return false;
                }
                write(c, row);
                return true;
            };
            return db::store_each(c, records, store, failed);
        });
    });
}

}  // namespace

std::optional<wire::AgentDocRecord> db_load_agent_doc(db::Database& db, const Uuid& id) {
    return db.with([&](Connection& c) -> std::optional<wire::AgentDocRecord> {
        auto stmt = with_context("failed to load agent doc", [&] { return c.cached(kDocById); });
        stmt.bind(1, id.to_string());
        if (!with_context("failed to load agent doc", [&] { return stmt.step(); })) return std::nullopt;
        // Decoding stands outside with_context, so a malformed row is reported with doc_from_row's
        // own message and not as a failed load.
        return doc_from_row(stmt);
    });
}

void db_upsert_agent_doc(db::Database& db, const wire::AgentDocRecord& doc) {
    // The row is built before the database is entered, so a serialization failure surfaces without
    // the lock being taken.
    const auto row = doc_row(doc);
    db.with([&](Connection& c) { with_context("failed to upsert agent doc", [&] { write_doc(c, row); }); });
}

std::vector<wire::AgentDocRecord> db_list_agent_docs(db::Database& db) {
    return db.with([&](Connection& c) {
        auto stmt = with_context("failed to list agent docs", [&] { return c.cached(kDocColumns); });
        return collect<wire::AgentDocRecord>(stmt, doc_from_row);
    });
}

void db_delete_agent_doc(db::Database& db, const Uuid& id, db::AbsentRow absent) {
    db.with([&](Connection& c) {
        with_context("failed to delete agent doc", [&] {
            // The transaction joins the removal with its mark. If delete_marked_row throws, commit
            // is not reached.
            db::Transaction tx(c);
            db::delete_marked_row(c, db::MarkedTable::agent_docs, id.to_string(), std::nullopt, absent);
            tx.commit();
        });
    });
}

std::optional<wire::AgentAssetRecord> db_load_agent_asset(db::Database& db, const Uuid& id) {
    return db.with([&](Connection& c) -> std::optional<wire::AgentAssetRecord> {
        auto stmt = with_context("failed to load agent asset", [&] { return c.cached(kAssetById); });
        stmt.bind(1, id.to_string());
        if (!with_context("failed to load agent asset", [&] { return stmt.step(); })) return std::nullopt;
        return asset_from_row(stmt);
    });
}

void db_upsert_agent_asset(db::Database& db, const wire::AgentAssetRecord& a) {
    const auto row = asset_row(a);
    db.with([&](Connection& c) { with_context("failed to upsert agent asset", [&] { write_asset(c, row); }); });
}

std::vector<wire::AgentAssetRecord> db_list_agent_assets(db::Database& db) {
    return db.with([&](Connection& c) {
        auto stmt = with_context("failed to list agent assets", [&] { return c.cached(kAssetColumns); });
        return collect<wire::AgentAssetRecord>(stmt, asset_from_row);
    });
}

std::vector<wire::AgentAssetRecord> db_list_agent_assets_in_scope(db::Database& db, const wire::AgentDocScope& scope) {
    return db.with([&](Connection& c) {
        // The optional project text also picks the query: absent means user scope. The bind below
        // has to stay conditional, since the user query has no ?1.
        auto project = scope_project_text(scope);
        auto stmt = with_context("failed to list agent assets", [&] {
            if (!project) return c.cached(kUserAssets);
            return c.cached(kProjectAssets);
        });
        if (project) stmt.bind(1, *project);
        return collect<wire::AgentAssetRecord>(stmt, asset_from_row);
    });
}

// The SELECT is spelled out because kDocById also reads the id, which Row keeps apart from its
// columns.
std::size_t db_store_replicated_agent_docs(db::Database& db, const std::map<Uuid, wire::AgentDocRecord>& docs,
                                           const ReplicatedStoreFailure& failed) {
    return store_replicated(
        db, docs, "SELECT scope_kind, project_id, targets, created_at, updated_at FROM agent_docs WHERE id = ?1",
        doc_row, write_doc, "failed to store replicated agent docs", failed);
}

// content is among the compared columns, so a changed body is noticed even when both update times
// are equal.
std::size_t db_store_replicated_agent_assets(db::Database& db, const std::map<Uuid, wire::AgentAssetRecord>& assets,
                                             const ReplicatedStoreFailure& failed) {
    return store_replicated(db, assets,
                            "SELECT scope_kind, project_id, kind, rel_path, content, created_at, updated_at FROM "
                            "agent_assets WHERE id = ?1",
                            asset_row, write_asset, "failed to store replicated agent assets", failed);
}

void db_delete_agent_asset(db::Database& db, const Uuid& id, db::AbsentRow absent) {
    db.with([&](Connection& c) {
        with_context("failed to delete agent asset", [&] {
            // As for documents, `absent` goes through unchanged and commit comes last, after the
            // removal and any mark it leaves.
            db::Transaction tx(c);
            db::delete_marked_row(c, db::MarkedTable::agent_assets, id.to_string(), std::nullopt, absent);
            tx.commit();
        });
    });
}

}  // namespace velk::agent_docs
