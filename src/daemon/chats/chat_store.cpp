/*
 * Keeps chats, their transcripts, workspace entries and removal marks in SQLite, and merges chat
 * records that come from other nodes. The database functions do their SQL inside Database::with,
 * and the helpers take the open connection so that one call can combine several of them. A chat
 * has four parts with a change time of their own (metadata, conversation, workspace, attachments):
 * a local change stamps its part, and a replicated part replaces the stored one when its stamp is
 * later. Transcript lines are merged by insertion, skipping those already there. A row in
 * deleted_chats makes the merge refuse the chat from then on.
 */
#include "daemon/chats/chat_store.hpp"

#include <algorithm>

#include "daemon/chats/chat_lines.hpp"
#include "daemon/db/database.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/row_helpers.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"

namespace velk::chats {

namespace {

// Fixed-width times ("…fffffffffZ"), so that the text order of a column is its time order.
std::string stamp(SystemTime t) { return format_rfc3339(t, SecondsFormat::nanos, true); }

// An absent or unreadable time becomes the default SystemTime, which is the clock's epoch. In
// comparisons such a value counts as very old, so a part without a usable stamp gives way to a
// record's part with a real one.
SystemTime read_time(const std::optional<std::string>& text) {
    if (!text) return SystemTime{};
    return db::parse_db_time_lenient(*text).value_or(SystemTime{});
}

// The time of a change made here to one part of a chat (its metadata or its attachments), whose
// stored time `select` reads: now, or just after the stored time when this node's clock is behind
// it (set back, or behind the node that wrote it), so that the change wins over the copy it was
// made to on every node.
std::string part_stamp(db::Connection& c, const char* select, const Uuid& chat_id) {
    // Example: with 10:00:05 stored and the clock at 10:00:03, the result is 10:00:05.000000001.
    // Equal times also take the extra nanosecond, since a merge replaces a part on a strictly
    // later stamp and would ignore a tie.
    const SystemTime now = now_utc();
    auto stored = c.cached(select);
    stored.bind_all(chat_id.to_string());
    std::optional<std::string> at;
    if (stored.step()) at = stored.optional_text(0);
    // The text is copied out first; the reset then ends the read, so the cached statement is not
    // left on its row while the caller goes on to update the same table.
    stored.reset();
    const SystemTime last = read_time(at);
    return stamp(last < now ? now : last + std::chrono::nanoseconds(1));
}
// Both queries take the chat id as ?1, the one value part_stamp binds, and return one column. Rows
// with no stamp for the part fall back to updated_at.
constexpr const char* kMetadataAt = "SELECT COALESCE(metadata_updated_at, updated_at) FROM chats WHERE id = ?1";
constexpr const char* kAttachmentsAt = "SELECT COALESCE(attachments_updated_at, updated_at) FROM chats WHERE id = ?1";

// read_chat_row reads these columns by position, so a column added, removed or moved here needs
// the same change there. The text ends after the table name so that callers can append their own
// WHERE or ORDER BY.
constexpr const char* kChatColumns =
    "SELECT id, project_id, title, provider, model, permission_mode, mcp_servers, workspace_kind, workspace_dir, "
    "session_id, attachments, created_at, updated_at FROM chats";

// Text that matches neither name, including one this build does not know, reads as Dedicated.
// Contrast provider_from_stored, which throws.
wire::ChatWorkspaceKind kind_from_stored(std::string_view text) {
    if (text == "notes") return wire::ChatWorkspaceKind::Notes;
    if (text == "design") return wire::ChatWorkspaceKind::Design;
    return wire::ChatWorkspaceKind::Dedicated;
}

// No value and an empty list are different results: NULL or unreadable text gives nullopt, while a
// stored empty list stays a list with no servers. servers_text keeps the same distinction when
// writing.
std::optional<std::vector<std::string>> read_servers(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return wire::from_json_text<std::vector<std::string>>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Unreadable text gives an empty list instead of an error, so a damaged column does not keep the
// rest of the chat from loading.
std::vector<wire::ChatAttachment> read_attachments(const std::optional<std::string>& text) {
    if (!text || text->empty()) return {};
    try {
        return wire::from_json_text<std::vector<wire::ChatAttachment>>(*text);
    } catch (const std::exception&) {
        return {};
    }
}

// Counterpart of read_servers: nullopt stays nullopt and is stored as NULL. Callers encode before
// they enter Database::with, so an encoding failure comes before anything is written.
std::optional<std::string> servers_text(const std::optional<std::vector<std::string>>& servers) {
    if (!servers) return std::nullopt;
    return with_context("failed to encode chat mcp_servers", [&] { return wire::to_json_text(*servers); });
}

// Expects a statement that selects kChatColumns and stands on a row. is_working and last_answer_at
// are not columns; callers follow up with derive_reply_state to fill them. An unknown provider
// throws, and in db_list_chats that fails the whole list.
wire::ChatInfo read_chat_row(db::Statement& s) {
    wire::ChatInfo c;
    c.id = Uuid::parse(s.text(0));
    // An unreadable project id leaves the chat without a project here, whereas db_load_chat_record
    // throws on it. The session id below is treated in the same lenient way.
    if (auto p = s.optional_text(1)) c.project_id = db::parse_uuid_lenient(*p);
    c.title = s.text(2);
    c.provider = provider_from_stored(s.text(3));
    c.model = s.optional_text(4);
    c.permission_mode = s.optional_text(5);
    c.mcp_servers = read_servers(s.optional_text(6));
    c.workspace_kind = kind_from_stored(s.text_or(7, "dedicated"));
    c.workspace_dir = s.text(8);
    if (auto sid = s.optional_text(9)) c.session_id = db::parse_uuid_lenient(*sid);
    c.attachments = read_attachments(s.optional_text(10));
    c.created_at = read_time(s.optional_text(11));
    c.updated_at = read_time(s.optional_text(12));
    return c;
}

// is_working and last_answer_at, read from the newest transcript lines down to the newest reply
// ending. Only lines whose text holds one of the deciding words, or a \u escape that could spell
// one (no other JSON escape stands for a letter, '_' or '.'), are read out and parsed: a long
// reply's other lines stay inside SQLite.
void derive_reply_state(db::Connection& c, wire::ChatInfo& chat) {
    // The newest line comes first, with id deciding between lines of equal time, so the loop can
    // stop at the first ending it meets. The instr tests are a coarse filter that may let through
    // lines merely quoting a word; line_type settles what a line really is.
    auto stmt = c.cached(
        "SELECT line, recorded_at FROM chat_transcript WHERE chat_id = ?1 AND (instr(line, 'velk_user') > 0 OR "
        "instr(line, '\\u') > 0 OR instr(line, ?2) > 0 OR instr(line, ?3) > 0 OR instr(line, ?4) > 0) "
        "ORDER BY recorded_at DESC, id DESC");
    const auto endings = turn_ending_types(chat.provider);
    // Fills the three ending parameters whatever the number of ending types, repeating the last:
    // types a and b are bound as a, b, b. The list must not be empty, because size() - 1 would
    // wrap around, and a fourth type would need another parameter in the query.
    auto ending = [&](std::size_t i) { return std::string(endings[std::min(i, endings.size() - 1)]); };
    stmt.bind_all(chat.id.to_string(), ending(0), ending(1), ending(2));
    chat.is_working = false;
    chat.last_answer_at.reset();
    bool decided = false;
    while (stmt.step()) {
        // Lines whose type cannot be told decide nothing and are passed over.
        auto t = line_type(stmt.text(0));
        if (!t) continue;
        if (*t == "velk_user") {
            // A user line met before any ending means its reply is still open. The loop goes on,
            // because last_answer_at needs the ending of the reply before it. Example, newest
            // first: user 10:05, ending 10:02 gives is_working true and last_answer_at 10:02;
            // ending 10:06, user 10:05 gives false and 10:06.
            if (!decided) chat.is_working = true;
            decided = true;
            continue;
        }
        if (is_turn_ending_type(chat.provider, *t)) {
            chat.last_answer_at = read_time(stmt.optional_text(1));
            // Older lines cannot change either result, so the rest of the transcript is left
            // unread.
            break;
        }
    }
    // The break above can leave the cached statement on a row; the reset finishes it before its
    // next use.
    stmt.reset();
}

// Gives nullopt for an unknown id. The writing functions call it after their UPDATE, on the same
// connection, so what they return is the row as stored together with freshly derived reply state.
std::optional<wire::ChatInfo> load_in(db::Connection& c, const Uuid& chat_id) {
    auto stmt = c.prepare(std::string(kChatColumns) + " WHERE id = ?1");
    stmt.bind_all(chat_id.to_string());
    if (!stmt.step()) return std::nullopt;
    auto chat = read_chat_row(stmt);
    derive_reply_state(c, chat);
    return chat;
}

// OR IGNORE drops an entry that would break a uniqueness rule of the table, and changes() is then
// 0. The result therefore tells whether the line is new, which the callers use to decide whether
// to move updated_at. changes() has to be read before any other write.
bool insert_entry(db::Connection& c, const Uuid& chat_id, const wire::ChatTranscriptEntry& e) {
    c.cached("INSERT OR IGNORE INTO chat_transcript (chat_id, line, recorded_at, entry_id) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(chat_id.to_string(), e.line, stamp(e.recorded_at), e.id.to_string())
        .run();
    return c.changes() > 0;
}

// Moves updated_at forward and never back, so entries arriving late or out of order do not make a
// chat look older. With 10:05 stored, a touch at 10:03 changes nothing. The comparison is one of
// text and relies on the fixed width that stamp gives.
void touch(db::Connection& c, const Uuid& chat_id, SystemTime at) {
    c.cached("UPDATE chats SET updated_at = ?2 WHERE id = ?1 AND (updated_at IS NULL OR updated_at < ?2)")
        .bind_all(chat_id.to_string(), stamp(at))
        .run();
}

// Gives the lines their ids and times here, in list order, and returns the entries as written. The
// rows and the new updated_at go into one transaction, so a reader does not find some of the lines
// without the others.
std::vector<wire::ChatTranscriptEntry> append_in(db::Connection& c, const Uuid& chat_id,
                                                 const std::vector<std::string>& lines) {
    std::vector<wire::ChatTranscriptEntry> entries;
    entries.reserve(lines.size());
    for (const auto& line : lines) entries.push_back(wire::ChatTranscriptEntry{Uuid::new_v4(), now_utc(), line});
    // Nothing to write, so no transaction is opened; entries.back() below also relies on there
    // being at least one entry.
    if (entries.empty()) return entries;
    db::Transaction tx(c);
    bool inserted = false;
    with_context("failed to append chat transcript", [&] {
        for (const auto& e : entries) inserted |= insert_entry(c, chat_id, e);
    });
    // The last entry has the time of the newest line, so one touch covers the whole batch.
    if (inserted) with_context("failed to touch chat", [&] { touch(c, chat_id, entries.back().recorded_at); });
    tx.commit();
    return entries;
}

// Oldest line first, with id settling equal times. This is the reverse of the order in
// derive_reply_state, and both must break ties by the same column to agree on which line is last.
std::vector<std::string> transcript_in(db::Connection& c, const Uuid& chat_id) {
    auto stmt = c.cached("SELECT line FROM chat_transcript WHERE chat_id = ?1 ORDER BY recorded_at, id");
    stmt.bind_all(chat_id.to_string());
    return db::collect_rows(stmt, [](const db::Statement& s) { return s.text(0); });
}

// A missing chat and a chat without a conversation both give nullopt; callers cannot tell them
// apart from the result.
std::optional<std::string> conversation_in(db::Connection& c, const Uuid& chat_id) {
    return with_context("failed to load chat conversation id", [&]() -> std::optional<std::string> {
        auto stmt = c.cached("SELECT conversation_id FROM chats WHERE id = ?1");
        stmt.bind_all(chat_id.to_string());
        if (!stmt.step()) return std::nullopt;
        auto v = stmt.optional_text(0);
        stmt.reset();
        return v;
    });
}

// The stored time must be strictly earlier for the clear to apply, while
// db_set_chat_conversation_id also accepts an equal one. An id set at 10:00 thus survives a clear
// stamped 10:00, and a set at the same instant as a clear takes effect. The cleared state keeps
// its stamp, so it can win over older ids in a merge.
void clear_conversation_in(db::Connection& c, const Uuid& chat_id, SystemTime at) {
    with_context("failed to clear chat conversation id", [&] {
        c.cached(
             "UPDATE chats SET conversation_id = NULL, conversation_updated_at = ?2 WHERE id = ?1 AND "
             "(conversation_updated_at IS NULL OR conversation_updated_at < ?2)")
            .bind_all(chat_id.to_string(), stamp(at))
            .run();
    });
}

// Replaces the chat's whole set of entries: paths missing from the new list are gone afterwards.
// It opens no transaction, so callers must hold one, or a failure halfway would leave the old
// entries deleted and the new ones incomplete.
void write_entries(db::Connection& c, const Uuid& chat_id, const std::vector<wire::ChatWorkspaceEntry>& entries,
                   SystemTime at) {
    c.cached("DELETE FROM chat_workspace_entries WHERE chat_id = ?1").bind_all(chat_id.to_string()).run();
    for (const auto& e : entries) {
        // If two entries in the list clash on a key of the table, the later one replaces the
        // earlier instead of failing the write.
        auto stmt = c.cached(
            "INSERT OR REPLACE INTO chat_workspace_entries (chat_id, path, is_dir, content, executable) "
            "VALUES (?1, ?2, ?3, ?4, ?5)");
        // bind_all covers ?1 to ?3; the content goes in separately as a blob, so its bytes are
        // stored as they are and not as text.
        stmt.bind_all(chat_id.to_string(), e.path, e.is_dir);
        stmt.bind_blob(4, e.content);
        stmt.bind(5, e.executable);
        stmt.run();
    }
    // The workspace stamp is set without comparing it to the stored one. Deciding whether the
    // entries are newer is up to the caller, as db_upsert_replicated_chat does; updated_at, in
    // contrast, goes through touch and cannot move back.
    c.cached("UPDATE chats SET workspace_updated_at = ?2 WHERE id = ?1").bind_all(chat_id.to_string(), stamp(at)).run();
    touch(c, chat_id, at);
}

}  // namespace

// Providers without a case of their own are stored as "claude" and so read back as Claude. A
// provider that must survive a round trip needs a case here and a matching test in
// provider_from_stored.
std::string stored_provider(wire::AgentProvider provider) {
    switch (provider) {
        case wire::AgentProvider::Codex: return "codex";
        case wire::AgentProvider::OpenCode: return "opencode";
        case wire::AgentProvider::OpenRouter: return "openrouter";
        default: return "claude";
    }
}

// Throws on unknown text instead of choosing a default, so a chat is not silently handed to a
// different provider.
wire::AgentProvider provider_from_stored(std::string_view text) {
    if (text == "claude") return wire::AgentProvider::Claude;
    if (text == "codex") return wire::AgentProvider::Codex;
    if (text == "opencode") return wire::AgentProvider::OpenCode;
    if (text == "openrouter") return wire::AgentProvider::OpenRouter;
    throw Error("unknown chat provider '" + std::string(text) + "'");
}

// Most recently updated chats first, with id making the order stable for equal times. All rows are
// collected before the reply states are derived, which costs one transcript query per chat.
std::vector<wire::ChatInfo> db_list_chats(db::Database& database) {
    return database.with([&](db::Connection& c) {
        auto stmt = c.prepare(std::string(kChatColumns) + " ORDER BY updated_at DESC, id ASC");
        auto chats = db::collect_rows(stmt, read_chat_row);
        for (auto& chat : chats) derive_reply_state(c, chat);
        return chats;
    });
}

std::optional<wire::ChatInfo> db_load_chat(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) { return load_in(c, chat_id); });
}

// Returns the chat by reading the new row back, so the caller gets the same form that a later load
// would give.
wire::ChatInfo db_create_chat(db::Database& database, const NewChat& chat) {
    const auto servers = servers_text(chat.settings.mcp_servers);
    const Uuid id = Uuid::new_v4();
    const auto now = stamp(now_utc());
    return database.with([&](db::Connection& c) {
        with_context("failed to create chat", [&] {
            // ?6 is used six times: created_at, updated_at and the four part stamps all start at
            // one instant. A later change to a part then compares against the creation time and
            // not against a missing value.
            c.cached(
                 "INSERT INTO chats (id, title, provider, model, workspace_dir, created_at, updated_at, "
                 "workspace_kind, "
                 "permission_mode, mcp_servers, project_id, metadata_updated_at, conversation_updated_at, "
                 "workspace_updated_at, attachments_updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, ?10, ?6, ?6, ?6, ?6)")
                .bind_all(id.to_string(), chat.title, stored_provider(chat.provider), chat.settings.model,
                          chat.workspace_dir, now, std::string(wire::wire_name(chat.workspace_kind)),
                          chat.settings.permission_mode, servers,
                          chat.project_id ? std::optional<std::string>(chat.project_id->to_string()) : std::nullopt)
                .run();
        });
        auto created = load_in(c, id);
        if (!created) throw Error("failed to create chat");
        return *created;
    });
}

namespace {

// The chat's rows, the transaction held; true when there was a chat.
bool delete_rows(db::Connection& c, const Uuid& chat_id) {
    c.cached("DELETE FROM chat_transcript WHERE chat_id = ?1").bind_all(chat_id.to_string()).run();
    c.cached("DELETE FROM chat_workspace_entries WHERE chat_id = ?1").bind_all(chat_id.to_string()).run();
    // The chats row goes last because changes() reports the latest statement alone: after this one
    // it tells whether the chat existed, not whether it had lines or entries.
    c.cached("DELETE FROM chats WHERE id = ?1").bind_all(chat_id.to_string()).run();
    return c.changes() > 0;
}

// Keeps the latest removal time for a chat removed more than once: with 10:05 stored, a removal at
// 10:02 leaves 10:05 and one at 10:07 replaces it.
void save_tombstone(db::Connection& c, const Uuid& chat_id, SystemTime removed_at) {
    c.cached(
         "INSERT INTO deleted_chats (chat_id, removed_at) VALUES (?1, ?2) ON CONFLICT(chat_id) DO UPDATE SET "
         "removed_at = excluded.removed_at WHERE excluded.removed_at > deleted_chats.removed_at")
        .bind_all(chat_id.to_string(), stamp(removed_at))
        .run();
}

}  // namespace

// Deletes the rows without leaving a tombstone, so a replicated record of the same chat can create
// it again. db_remove_chat is the variant that prevents this.
bool db_delete_chat(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to delete chat", [&] {
            db::Transaction tx(c);
            const bool deleted = delete_rows(c, chat_id);
            tx.commit();
            return deleted;
        });
    });
}

// Rows and tombstone change in one transaction, so the chat is not gone without the mark that
// keeps other nodes' copies from bringing it back.
bool db_remove_chat(db::Database& database, const Uuid& chat_id, SystemTime removed_at) {
    return database.with([&](db::Connection& c) {
        return with_context("failed to delete chat", [&] {
            db::Transaction tx(c);
            // With no such chat the function leaves without committing and without a tombstone.
            // db_remove_replicated_chats differs: it marks ids that are not stored here too.
            if (!delete_rows(c, chat_id)) return false;
            save_tombstone(c, chat_id, removed_at);
            tx.commit();
            return true;
        });
    });
}

// The title belongs to the metadata part, so the stamp is built from kMetadataAt and written to
// both metadata_updated_at and updated_at.
std::optional<wire::ChatInfo> db_rename_chat(db::Database& database, const Uuid& chat_id, const std::string& title) {
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatInfo> {
        with_context("failed to rename chat", [&] {
            const auto now = part_stamp(c, kMetadataAt, chat_id);
            c.cached("UPDATE chats SET title = ?2, updated_at = ?3, metadata_updated_at = ?3 WHERE id = ?1")
                .bind_all(chat_id.to_string(), title, now)
                .run();
        });
        // changes() still refers to the UPDATE above, as only reads could follow it; 0 means no
        // chat has this id. The other update functions below use the same test.
        if (c.changes() == 0) return std::nullopt;
        return load_in(c, chat_id);
    });
}

// Writes all three settings together: one left empty is stored as NULL and does not keep its
// former value. Settings share the metadata stamp with the title, so in a merge the later side
// supplies both, not a mix of the two.
std::optional<wire::ChatInfo> db_update_chat_settings(db::Database& database, const Uuid& chat_id,
                                                      const wire::ChatSettings& settings) {
    const auto servers = servers_text(settings.mcp_servers);
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatInfo> {
        with_context("failed to update chat settings", [&] {
            const auto now = part_stamp(c, kMetadataAt, chat_id);
            c.cached(
                 "UPDATE chats SET model = ?2, permission_mode = ?3, mcp_servers = ?4, updated_at = ?5, "
                 "metadata_updated_at = ?5 WHERE id = ?1")
                .bind_all(chat_id.to_string(), settings.model, settings.permission_mode, servers, now)
                .run();
        });
        if (c.changes() == 0) return std::nullopt;
        return load_in(c, chat_id);
    });
}

// Passing nullopt detaches the session. No part stamp or updated_at moves, and db_load_chat_record
// does not read the column: the session id stays on this node and does not reorder the chat list.
std::optional<wire::ChatInfo> db_set_chat_session(db::Database& database, const Uuid& chat_id,
                                                  const std::optional<Uuid>& session_id) {
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatInfo> {
        with_context("failed to update chat session", [&] {
            c.cached("UPDATE chats SET session_id = ?2 WHERE id = ?1")
                .bind_all(chat_id.to_string(),
                          session_id ? std::optional<std::string>(session_id->to_string()) : std::nullopt)
                .run();
        });
        if (c.changes() == 0) return std::nullopt;
        return load_in(c, chat_id);
    });
}

// Like the session id, the directory is not part of a chat record, so no stamp changes. A merge
// takes it as a separate argument and uses it when it first creates the row.
std::optional<wire::ChatInfo> db_set_chat_workspace_dir(db::Database& database, const Uuid& chat_id,
                                                        const std::string& workspace_dir) {
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatInfo> {
        with_context("failed to update chat workspace directory", [&] {
            c.cached("UPDATE chats SET workspace_dir = ?2 WHERE id = ?1")
                .bind_all(chat_id.to_string(), workspace_dir)
                .run();
        });
        if (c.changes() == 0) return std::nullopt;
        return load_in(c, chat_id);
    });
}

// Replaces the whole list; an empty one clears it. Attachments have a stamp of their own, so this
// change and a rename made on another node can both survive a merge.
std::optional<wire::ChatInfo> db_save_chat_attachments(db::Database& database, const Uuid& chat_id,
                                                       const std::vector<wire::ChatAttachment>& attachments) {
    const auto text =
        with_context("failed to encode chat attachments", [&] { return wire::to_json_text(attachments); });
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatInfo> {
        with_context("failed to save chat attachments", [&] {
            const auto now = part_stamp(c, kAttachmentsAt, chat_id);
            c.cached("UPDATE chats SET attachments = ?2, updated_at = ?3, attachments_updated_at = ?3 WHERE id = ?1")
                .bind_all(chat_id.to_string(), text, now)
                .run();
        });
        if (c.changes() == 0) return std::nullopt;
        return load_in(c, chat_id);
    });
}

// Drops the session ids of all chats at once, leaving the stamps alone, so neither the list order
// nor replication sees a change.
void db_clear_stale_chat_sessions(db::Database& database) {
    database.with([&](db::Connection& c) {
        with_context("failed to clear stale chat sessions",
                     [&] { c.execute_batch("UPDATE chats SET session_id = NULL WHERE session_id IS NOT NULL"); });
    });
}

// front() is valid because one line always yields exactly one entry.
wire::ChatTranscriptEntry db_append_chat_line(db::Database& database, const Uuid& chat_id, const std::string& line) {
    return db_append_chat_lines(database, chat_id, {line}).front();
}

std::vector<wire::ChatTranscriptEntry> db_append_chat_lines(db::Database& database, const Uuid& chat_id,
                                                            const std::vector<std::string>& lines) {
    return database.with([&](db::Connection& c) { return append_in(c, chat_id, lines); });
}

// Returns nullopt and writes nothing when no reply is open, so a second call after a successful
// close adds no second notice as long as the added line counts as an ending.
std::optional<ClosedReply> db_close_open_reply(db::Database& database, const Uuid& chat_id,
                                               wire::AgentProvider provider, std::string_view notice) {
    return database.with([&](db::Connection& c) -> std::optional<ClosedReply> {
        const auto lines = transcript_in(c, chat_id);
        if (!chat_reply_in_progress(provider, lines)) return std::nullopt;
        auto line = build_turn_interrupted_line(provider, notice);
        ClosedReply closed;
        closed.entry = append_in(c, chat_id, {std::move(line)}).front();
        // Loaded after the append, so the derived reply state and updated_at take the added line
        // into account.
        closed.chat = load_in(c, chat_id);
        return closed;
    });
}

// Stores an entry that already has its id and time, unlike db_append_chat_lines, which assigns
// them. Giving the same entry again returns false and leaves updated_at alone.
bool db_append_chat_transcript_entry(db::Database& database, const Uuid& chat_id,
                                     const wire::ChatTranscriptEntry& entry) {
    return database.with([&](db::Connection& c) {
        db::Transaction tx(c);
        const bool inserted =
            with_context("failed to append chat transcript", [&] { return insert_entry(c, chat_id, entry); });
        if (inserted) touch(c, chat_id, entry.recorded_at);
        tx.commit();
        return inserted;
    });
}

std::vector<std::string> db_load_chat_transcript(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) { return transcript_in(c, chat_id); });
}

std::optional<std::string> db_load_chat_conversation_id(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) { return conversation_in(c, chat_id); });
}

// Tells whether the agent can pick up the chat's stored conversation. The transcript is read only
// when there is an id to check. If the last reply rejected that conversation, the id is dropped
// from the result and forgotten is set.
ResumableConversation db_resumable_conversation(db::Database& database, const Uuid& chat_id, SystemTime at) {
    return database.with([&](db::Connection& c) {
        ResumableConversation out;
        out.id = conversation_in(c, chat_id);
        if (out.id && last_reply_rejected_conversation(transcript_in(c, chat_id))) {
            // The row itself is cleared only if its conversation stamp is earlier than `at`; the
            // returned id is reset in either case.
            clear_conversation_in(c, chat_id, at);
            out.id.reset();
            out.forgotten = true;
        }
        return out;
    });
}

// An equal stamp is accepted, so setting an id again at the same instant works, while an `at`
// older than the stored change is ignored without an error. updated_at is left as it is.
void db_set_chat_conversation_id(db::Database& database, const Uuid& chat_id, const std::string& id, SystemTime at) {
    database.with([&](db::Connection& c) {
        with_context("failed to update chat conversation id", [&] {
            c.cached(
                 "UPDATE chats SET conversation_id = ?2, conversation_updated_at = ?3 WHERE id = ?1 AND "
                 "(conversation_updated_at IS NULL OR conversation_updated_at <= ?3)")
                .bind_all(chat_id.to_string(), id, stamp(at))
                .run();
        });
    });
}

void db_clear_chat_conversation_id(db::Database& database, const Uuid& chat_id, SystemTime at) {
    database.with([&](db::Connection& c) { clear_conversation_in(c, chat_id, at); });
}

// Builds the full record that db_upsert_replicated_chat merges: the chat's parts with their
// stamps, the transcript and the workspace entries. session_id and workspace_dir are left out, as
// they belong to this node.
std::optional<wire::ChatRecord> db_load_chat_record(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) -> std::optional<wire::ChatRecord> {
        auto stmt = c.prepare(
            "SELECT id, project_id, title, provider, model, permission_mode, mcp_servers, workspace_kind, created_at, "
            "metadata_updated_at, conversation_id, conversation_updated_at, workspace_updated_at, attachments, "
            "attachments_updated_at, updated_at FROM chats WHERE id = ?1");
        stmt.bind_all(chat_id.to_string());
        if (!stmt.step()) return std::nullopt;
        wire::ChatRecord r;
        r.id = Uuid::try_parse(stmt.text(0)).value_or(chat_id);
        if (auto p = stmt.optional_text(1)) {
            auto parsed = db::parse_uuid_lenient(*p);
            // Dropping an unreadable id would produce a record saying the chat has no project, and
            // a merge elsewhere could store that. Failing keeps the record from being built.
            if (!parsed) throw Error("invalid chat project id");
            r.project_id = parsed;
        }
        r.title = stmt.text(2);
        r.provider = provider_from_stored(stmt.text(3));
        r.model = stmt.optional_text(4);
        r.permission_mode = stmt.optional_text(5);
        r.mcp_servers = read_servers(stmt.optional_text(6));
        r.workspace_kind = kind_from_stored(stmt.text_or(7, "dedicated"));
        r.created_at = read_time(stmt.optional_text(8));
        // Read ahead of the stamps because it stands in for those that are NULL. A stamp that is
        // present but unreadable does not use it and becomes the default time.
        const auto updated = read_time(stmt.optional_text(15));
        auto or_updated = [&](const std::optional<std::string>& t) { return t ? read_time(t) : updated; };
        r.metadata_updated_at = or_updated(stmt.optional_text(9));
        r.conversation_id = stmt.optional_text(10);
        r.conversation_updated_at = or_updated(stmt.optional_text(11));
        r.workspace_updated_at = or_updated(stmt.optional_text(12));
        r.attachments = read_attachments(stmt.optional_text(13));
        // There is no fallback to updated_at here: a row without an attachments stamp yields the
        // default time, so its attachments do not replace those of a copy that has a real stamp.
        r.attachments_updated_at = read_time(stmt.optional_text(14));

        auto lines = c.cached(
            "SELECT entry_id, recorded_at, line FROM chat_transcript WHERE chat_id = ?1 ORDER BY recorded_at, id");
        lines.bind_all(chat_id.to_string());
        while (lines.step()) {
            wire::ChatTranscriptEntry e;
            // A missing or unreadable entry id becomes the nil UUID, so the line still travels in
            // the record.
            e.id = Uuid::try_parse(lines.text_or(0, "")).value_or(Uuid::nil());
            e.recorded_at = read_time(lines.optional_text(1));
            e.line = lines.text(2);
            r.transcript.push_back(std::move(e));
        }
        with_context("failed to load chat workspace entries", [&] {
            // The cast sorts paths by their bytes whatever collation the column has, giving the
            // same order for the same entries: "B" (0x42) comes before "a" (0x61).
            auto entries = c.cached(
                "SELECT path, is_dir, content, executable FROM chat_workspace_entries WHERE chat_id = ?1 ORDER BY "
                "CAST(path AS BLOB)");
            entries.bind_all(chat_id.to_string());
            while (entries.step()) {
                wire::ChatWorkspaceEntry e;
                e.path = entries.text(0);
                e.is_dir = entries.boolean(1);
                e.content = entries.bytes(2);
                e.executable = entries.boolean(3);
                r.workspace_entries.push_back(std::move(e));
            }
        });
        return r;
    });
}

// Overwrites the entries whatever stamp is stored; `at` becomes the workspace stamp that later
// merges compare against. The transaction keeps the delete and the inserts together.
void db_replace_chat_workspace_entries(db::Database& database, const Uuid& chat_id,
                                       const std::vector<wire::ChatWorkspaceEntry>& entries, SystemTime at) {
    database.with([&](db::Connection& c) {
        db::Transaction tx(c);
        write_entries(c, chat_id, entries, at);
        tx.commit();
    });
}

namespace {

// The removal time plays no part: once a tombstone exists, even a record with later stamps is
// refused.
bool has_tombstone(db::Connection& c, const std::string& chat_id) {
    auto t = c.cached("SELECT 1 FROM deleted_chats WHERE chat_id = ?1");
    t.bind_all(chat_id);
    const bool tomb = t.step();
    t.reset();
    return tomb;
}

// When each part of a stored chat last changed; nothing when the chat is not stored.
struct PartStamps {
    SystemTime metadata, conversation, workspace, attachments;
};

// A NULL stamp reads as the default time and is thus older than a real one, while nullopt means
// there is no row at all. Callers treat the two differently: the first is merged part by part, the
// second inserted.
std::optional<PartStamps> load_part_stamps(db::Connection& c, const std::string& chat_id) {
    auto s = c.cached(
        "SELECT metadata_updated_at, conversation_updated_at, workspace_updated_at, attachments_updated_at "
        "FROM chats WHERE id = ?1");
    s.bind_all(chat_id);
    std::optional<PartStamps> stamps;
    if (s.step())
        stamps = PartStamps{read_time(s.optional_text(0)), read_time(s.optional_text(1)), read_time(s.optional_text(2)),
                            read_time(s.optional_text(3))};
    s.reset();
    return stamps;
}

}  // namespace

// Answers, without writing, whether db_upsert_replicated_chat would change anything for this
// record. Its tests mirror the steps there, so a change to the merge rules has to be made in both.
bool db_replicated_chat_changes(db::Database& database, const wire::ChatRecord& r) {
    const auto id = r.id.to_string();
    return database.with([&](db::Connection& c) {
        // The merge would refuse a removed chat, so there is nothing to change.
        if (has_tombstone(c, id)) return false;
        const auto stored = load_part_stamps(c, id);
        // Strictly later, as in the merge: equal stamps count as the same copy. One newer part is
        // enough.
        if (!stored || r.metadata_updated_at > stored->metadata || r.conversation_updated_at > stored->conversation ||
            r.attachments_updated_at > stored->attachments || r.workspace_updated_at > stored->workspace)
            return true;
        // All parts may be up to date while updated_at is still behind, and the merge would then
        // move it with touch. This applies the same condition and the same time as that touch.
        auto later = c.cached("SELECT 1 FROM chats WHERE id = ?1 AND (updated_at IS NULL OR updated_at < ?2)");
        later.bind_all(id, stamp(std::max(r.metadata_updated_at, r.attachments_updated_at)));
        const bool touches = later.step();
        later.reset();
        if (touches) return true;
        auto line = c.cached("SELECT 1 FROM chat_transcript WHERE entry_id = ?1");
        for (const auto& e : r.transcript) {
            // The merge does not store stream delta lines, so they would look unknown here each
            // time and the answer would be true for good.
            if (is_stream_delta_line(e.line)) continue;
            line.bind_all(e.id.to_string());
            const bool known = line.step();
            // The statement is reused for the next entry and must be reset before it is bound
            // again.
            line.reset();
            if (!known) return true;
        }
        return false;
    });
}

// The result tells whether at least one listed chat was stored here. All removals share one
// transaction.
bool db_remove_replicated_chats(db::Database& database, const std::vector<std::pair<Uuid, SystemTime>>& removed) {
    if (removed.empty()) return false;
    return database.with([&](db::Connection& c) {
        return with_context("failed to delete chat", [&] {
            db::Transaction tx(c);
            bool deleted = false;
            for (const auto& [id, at] : removed) {
                // Written whether or not the chat is stored here, so that a record of it arriving
                // after its removal is refused.
                save_tombstone(c, id, at);
                // delete_rows has to be the left operand: with `deleted || delete_rows(c, id)`,
                // the first chat deleted would short-circuit the rest and leave their rows in
                // place.
                deleted = delete_rows(c, id) || deleted;
            }
            tx.commit();
            return deleted;
        });
    });
}

bool db_chat_removed(db::Database& database, const Uuid& chat_id) {
    return database.with([&](db::Connection& c) { return has_tombstone(c, chat_id.to_string()); });
}

// Creates the chat from the record or merges it part by part, and reports which of the two
// happened, or refused when the chat has a tombstone. An existing chat keeps its own workspace
// directory and session.
ReplicatedChatStore db_upsert_replicated_chat(db::Database& database, const wire::ChatRecord& r,
                                              const std::string& workspace_dir) {
    const auto id = r.id.to_string();
    const auto servers = servers_text(r.mcp_servers);
    const auto attachments = wire::to_json_text(r.attachments);
    return database.with([&](db::Connection& c) {
        if (has_tombstone(c, id)) return ReplicatedChatStore::refused;
        db::Transaction tx(c);
        // Read once before any write, so all the comparisons below are made against the stored
        // state and not against stamps this merge has just set.
        const auto stored = load_part_stamps(c, id);
        const bool exists = stored.has_value();
        const auto project = r.project_id ? std::optional<std::string>(r.project_id->to_string()) : std::nullopt;
        const auto kind = std::string(wire::wire_name(r.workspace_kind));
        if (!exists) {
            c.cached(
                 "INSERT INTO chats (id, title, provider, model, workspace_dir, conversation_id, created_at, "
                 "updated_at, "
                 "workspace_kind, permission_mode, mcp_servers, attachments, attachments_updated_at, project_id, "
                 "metadata_updated_at, conversation_updated_at, workspace_updated_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)")
                .bind_all(id, r.title, stored_provider(r.provider), r.model, workspace_dir, r.conversation_id,
                          stamp(r.created_at), stamp(std::max(r.metadata_updated_at, r.workspace_updated_at)), kind,
                          r.permission_mode, servers, attachments, stamp(r.attachments_updated_at), project,
                          stamp(r.metadata_updated_at), stamp(r.conversation_updated_at), stamp(r.workspace_updated_at))
                .run();
            // Needs the chats row to exist already, because it also sets the workspace stamp and
            // touches that row.
            write_entries(c, r.id, r.workspace_entries, r.workspace_updated_at);
        } else {
            // Each part is judged alone. Example: the record has metadata 10:05 and conversation
            // 10:01, and the stored stamps are both 10:03; the title and settings are taken over,
            // the stored conversation id stays.
            if (r.metadata_updated_at > stored->metadata)
                c.cached(
                     "UPDATE chats SET title = ?2, provider = ?3, model = ?4, workspace_kind = ?5, permission_mode = "
                     "?6, "
                     "mcp_servers = ?7, project_id = ?8, metadata_updated_at = ?9 WHERE id = ?1")
                    .bind_all(id, r.title, stored_provider(r.provider), r.model, kind, r.permission_mode, servers,
                              project, stamp(r.metadata_updated_at))
                    .run();
            // A record whose conversation was cleared later holds no id, and the NULL is written
            // too, so forgetting a conversation spreads like setting one.
            if (r.conversation_updated_at > stored->conversation)
                c.cached("UPDATE chats SET conversation_id = ?2, conversation_updated_at = ?3 WHERE id = ?1")
                    .bind_all(id, r.conversation_id, stamp(r.conversation_updated_at))
                    .run();
            if (r.attachments_updated_at > stored->attachments)
                c.cached("UPDATE chats SET attachments = ?2, attachments_updated_at = ?3 WHERE id = ?1")
                    .bind_all(id, attachments, stamp(r.attachments_updated_at))
                    .run();
            if (r.workspace_updated_at > stored->workspace)
                write_entries(c, r.id, r.workspace_entries, r.workspace_updated_at);
            // Runs even when no part was newer; touch moves updated_at only if it lies behind.
            // Workspace changes have already been touched inside write_entries.
            touch(c, r.id, std::max(r.metadata_updated_at, r.attachments_updated_at));
        }
        // Transcripts are united, not replaced: lines missing from the record stay. Only a line
        // that was really inserted moves updated_at, so merging the same record again leaves the
        // chat as it is.
        for (const auto& e : r.transcript)
            if (!is_stream_delta_line(e.line) && insert_entry(c, r.id, e)) touch(c, r.id, e.recorded_at);
        tx.commit();
        return exists ? ReplicatedChatStore::merged : ReplicatedChatStore::created;
    });
}

}  // namespace velk::chats
