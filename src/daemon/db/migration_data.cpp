/*
 * Carries out the three schema steps that must look at stored rows or columns, called by
 * run_migration for steps 10, 36 and 39. Each reads what it needs to the end before it writes, so
 * no scan is open on a table being altered or updated. Failures leave as exceptions, and no
 * transaction is begun here, so undoing a half-done step is up to the caller.
 */
#include "daemon/db/migration_data.hpp"

#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include <algorithm>
#include <string>
#include <vector>

#include "daemon/db/row_readers.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace velk::db {

void migrate_drop_session_status(Connection& conn) {
    Statement info = with_context("failed to prepare PRAGMA table_info",
                                  [&] { return conn.prepare("PRAGMA table_info(sessions)"); });
    bool has_status = false;
    with_context("failed to query table_info", [&] {
        while (info.step()) {
            if (info.type(1) == StorageClass::text && info.text_or(1, "") == "status") has_status = true;
        }
    });
    info = Statement();
    // Without the column the step does nothing and the sessions stay; a table made by step 1 has
    // no status column.
    if (!has_status) return;
    with_context("failed to run migration v10",
                 [&] { conn.execute_batch("DELETE FROM sessions; ALTER TABLE sessions DROP COLUMN status;"); });
}

namespace {

// Rebuilds every object with its members in byte order of their keys.
void sort_keys(json::Value& v) {
    if (v.kind() == json::Kind::Array) {
        for (auto& e : v.as_array()) sort_keys(e);
    } else if (v.kind() == json::Kind::Object) {
        auto& members = v.as_object();
        for (auto& m : members) sort_keys(m.value);
        // Stable, so members with the same key keep their order and a lookup of the first one
        // still finds the same value.
        std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    }
}

// A missing member or one of another kind counts as no match, not as an error.
bool is_string(const json::Value& obj, std::string_view key, std::string_view value) {
    const json::Value* v = obj.find(key);
    return v && v->kind() == json::Kind::String && v->as_string() == value;
}

// Replaces the first member named `key`, or appends one.
void set_member(json::Value& obj, std::string_view key, json::Value value) {
    // The value must already be an object. With duplicate keys only the first is replaced.
    for (auto& m : obj.as_object()) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    obj.as_object().push_back(json::Member{std::string(key), std::move(value)});
}

}  // namespace

// Example: pointer_to "AGENTS.md" and the target
// {"key":"agents","mode":"pointer","rel_path":"AGENTS.md"} give {"content":"See
// @AGENTS.md\n","key":"codex","mode":"pointer","rel_path":"AGENTS.md"}. The step must run only
// once: "mode" stays in the target, so a second run would overwrite the content from the columns
// emptied below.
void migrate_agent_doc_targets(Connection& conn) {
    struct Doc {
        std::string id, content, pointer_to, targets;
    };
    std::vector<Doc> docs;
    {
        auto stmt = conn.prepare("SELECT id, content, pointer_to, targets FROM agent_docs");
        docs = collect_rows(stmt, [](const Statement& r) { return Doc{r.text(0), r.text(1), r.text(2), r.text(3)}; });
    }
    for (const auto& doc : docs) {
        json::Value targets;
        try {
            targets = json::parse(doc.targets);
        } catch (const std::exception& e) {
            throw Error::with_context("invalid legacy agent-doc targets", e);
        }
        if (targets.kind() != json::Kind::Array) throw Error("legacy agent-doc targets are not an array");
        for (auto& target : targets.as_array()) {
            if (target.kind() != json::Kind::Object) throw Error("legacy agent-doc target is not an object");
            if (is_string(target, "key", "agents") && is_string(target, "rel_path", "AGENTS.md")) {
                set_member(target, "key", json::Value::string("codex"));
            }
            // Content without a mode is already in the new form and is kept; with a mode it is
            // replaced.
            if (target.find("content") && !target.find("mode")) continue;
            // A missing or non-text mode counts as "full", and so does every text other than
            // "pointer".
            std::string mode = "full";
            if (const json::Value* m = target.find("mode"); m && m->kind() == json::Kind::String) {
                mode = m->as_string();
            }
            set_member(target, "content",
                       json::Value::string(mode == "pointer" ? "See @" + doc.pointer_to + "\n" : doc.content));
        }
        sort_keys(targets);
        std::string rewritten;
        json::write_value(rewritten, targets);
        with_context("failed to migrate agent-doc target content", [&] {
            // Both columns are NOT NULL, so they are emptied with '' once the targets carry the
            // text.
            conn.cached("UPDATE agent_docs SET content = '', pointer_to = '', targets = ?1 WHERE id = ?2")
                .bind_all(rewritten, doc.id)
                .run();
        });
    }
}

void migrate_replicated_chat_storage(Connection& conn) {
    with_context("failed to add replicated chat storage", [&] {
        conn.execute_batch(R"sql(
ALTER TABLE chats ADD COLUMN metadata_updated_at TEXT;
ALTER TABLE chats ADD COLUMN conversation_updated_at TEXT;
ALTER TABLE chats ADD COLUMN workspace_updated_at TEXT;
UPDATE chats SET metadata_updated_at = updated_at, conversation_updated_at = updated_at, workspace_updated_at = updated_at;
ALTER TABLE chat_transcript ADD COLUMN entry_id TEXT;
CREATE TABLE IF NOT EXISTS chat_workspace_entries (
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    is_dir INTEGER NOT NULL,
    content BLOB NOT NULL,
    executable INTEGER NOT NULL,
    PRIMARY KEY (chat_id, path)
);
CREATE TABLE IF NOT EXISTS deleted_chats (
    chat_id TEXT PRIMARY KEY,
    removed_at TEXT NOT NULL
);
)sql");
    });
    // Right after the ALTER TABLE every line has a NULL entry_id, so this collects the whole
    // transcript's row ids, not its text.
    std::vector<std::int64_t> ids;
    {
        auto stmt = conn.prepare("SELECT id FROM chat_transcript WHERE entry_id IS NULL OR entry_id = ''");
        ids = collect_rows(stmt, read_transcript_id_row);
    }
    for (auto id : ids) {
        conn.cached("UPDATE chat_transcript SET entry_id = ?1 WHERE id = ?2")
            .bind_all(Uuid::new_v4().to_string(), id)
            .run();
    }
    // Built after the fill, so the updates above need not maintain the indexes. SQLite treats
    // NULLs as distinct in a unique index, so it stops repeated ids but does not force a line to
    // have one.
    with_context("failed to index replicated chat storage", [&] {
        conn.execute_batch(R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_chat_transcript_entry ON chat_transcript(entry_id);
CREATE INDEX IF NOT EXISTS idx_chat_transcript_order ON chat_transcript(chat_id, recorded_at, entry_id);
)sql");
    });
}

}  // namespace velk::db
