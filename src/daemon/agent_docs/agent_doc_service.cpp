/*
 * Keeps one stored document per scope and compares or writes its targets, each of which is one
 * file below the scope's root. Saving checks the targets against the scope's table before anything
 * reaches the database. The status and write functions take a document that the caller has already
 * loaded, and both pass target content through render_agent_doc_content, so a file just written
 * compares as in sync. A refused request yields doc_error, while a target that cannot be written
 * reports the failure in its own result.
 */
#include "daemon/agent_docs/agent_doc_service.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "daemon/agent_docs/file_access.hpp"
#include "daemon/agent_docs/scope_paths.hpp"
#include "daemon/agent_docs/scope_root.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace velk::agent_docs {

namespace sm = wire::server_message;

wire::server_message::AgentDocError doc_error(std::string message) { return sm::AgentDocError{std::move(message)}; }

namespace {

// Returns the first violation found, or nothing when all targets pass; an empty target list
// passes. Saving relies on this to keep stored targets to the keys and paths of the table.
std::optional<std::string> check_targets(const wire::AgentDocRecord& doc) {
    auto table = agent_doc_target_table(doc.scope);
    std::set<std::string> seen;
    for (const auto& target : doc.targets) {
        const std::string& key = target.key;
        if (seen.count(key)) return "duplicate agent doc target '" + key + "'";
        seen.insert(key);
        auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.key == key; });
        if (row == table.end()) return "unknown agent doc target '" + key + "'";
        // The path must equal the table's exactly, so a client can choose a target's content but
        // not where it is written.
        if (target.rel_path != row->rel_path) return "invalid path for agent doc target '" + key + "'";
        // Measures the content as sent, before its line endings are trimmed for writing. Exactly
        // the limit is accepted.
        if (target.content.size() > AGENT_DOC_MAX_BYTES)
            return "agent doc target '" + key + "' exceeds " + std::to_string(AGENT_DOC_MAX_BYTES) + " bytes";
    }
    return std::nullopt;
}

// Does not throw for a failed write: a BeneathError becomes the result's `error`, so the caller's
// loop goes on to the next target.
wire::AgentDocApplyResult write_one(const platform::BeneathDir& dir, const std::string& root,
                                    const wire::AgentDocTarget& target) {
    wire::AgentDocApplyResult result;
    result.key = target.key;
    result.rel_path = target.rel_path;
    result.abs_path = utf8_lossy(join_scope_path(root, target.rel_path));
    if (!plain_components(target.rel_path)) {
        result.error = "unsafe target path '" + target.rel_path + "'";
        return result;
    }
    auto where = write_target_in_scope(root, target.rel_path);
    if (where.refusal) {
        result.error = std::move(where.refusal);
        return result;
    }
    // These components, not the target's own path, are what gets written. They come from resolving
    // the path within the scope, so they may differ from `rel_path` where a link is involved.
    const auto& components = where.below;
    const std::string bytes = render_agent_doc_content(target.content);
    try {
        // The last component is the file itself, so only those before it are created as
        // directories.
        if (components.size() > 1) dir.create_directories({components.begin(), components.end() - 1});
        dir.replace_file(components, bytes);
        result.written = true;
    } catch (const platform::BeneathError& e) {
        // A failure during the write is reported as it stands. Any other one means that the
        // destination was refused, and the prefix tells the two apart for the reader.
        if (e.during_write())
            result.error = e.message();
        else
            result.error = std::string(kUnsafeWriteDestination) + e.message();
    }
    return result;
}

}  // namespace

wire::Answer<wire::ClientMessageKind::SaveAgentDoc> handle_save_agent_doc(db::Database& db, wire::AgentDocRecord doc) {
    // The id is a function of the scope, which is what limits a scope to one document. Accepting
    // another id would let a second record for the same scope appear.
    if (doc.id != agent_doc_id_for_scope(doc.scope)) return doc_error("agent doc id does not match its scope");
    if (auto refusal = check_targets(doc)) return doc_error(std::move(*refusal));
    const auto now = now_utc();
    std::optional<wire::AgentDocRecord> existing;
    try {
        existing = db_load_agent_doc(db, doc.id);
    } catch (const std::exception& e) {
        return doc_error("failed to read existing doc: " + outer_message(e));
    }
    // Both times are set here, whatever the client sent: creation time comes from the stored
    // record if there is one, and a first save gets the same value for both.
    doc.created_at = existing ? existing->created_at : now;
    doc.updated_at = now;
    try {
        db_upsert_agent_doc(db, doc);
    } catch (const std::exception& e) {
        return doc_error("failed to save agent doc: " + outer_message(e));
    }
    return sm::AgentDocSaved{std::move(doc)};
}

wire::Answer<wire::ClientMessageKind::ListAgentDocs> handle_list_agent_docs(db::Database& db) {
    try {
        return sm::AgentDocs{db_list_agent_docs(db)};
    } catch (const std::exception& e) {
        return doc_error("failed to list agent docs: " + outer_message(e));
    }
}

wire::Answer<wire::ClientMessageKind::DeleteAgentDoc> handle_delete_agent_doc(db::Database& db, const Uuid& id) {
    try {
        db_delete_agent_doc(db, id, db::AbsentRow::mark);
    } catch (const std::exception& e) {
        return doc_error("failed to delete agent doc: " + message_below(e, "failed to delete agent doc"));
    }
    return sm::AgentDocDeleted{id};
}

// Trims all trailing CR and LF characters, then adds a single LF: "a\r\n\n" and "a" both become
// "a\n". Line breaks inside the text are untouched, so "a\r\nb" becomes "a\r\nb\n".
std::string render_agent_doc_content(std::string_view content) {
    std::size_t end = content.size();
    while (end > 0 && (content[end - 1] == '\r' || content[end - 1] == '\n')) --end;
    // Content that is empty or only line breaks gives an empty file, not one holding a lone
    // newline.
    if (end == 0) return {};
    std::string out(content.substr(0, end));
    out += '\n';
    return out;
}

// Without `keys` each enabled target is written. An empty list writes none, and a key that names a
// disabled or unknown target adds no result and no error.
wire::Answer<wire::ClientMessageKind::ApplyAgentDoc> write_agent_doc_targets(
    const std::string& node_label, const wire::AgentDocRecord& doc, const std::string& root,
    const std::optional<std::vector<std::string>>& keys, std::optional<RecordedOwner> made_with) {
    // Optional so that the handle can be opened inside the try block and still be used after it.
    // Both catch branches return, so it holds a value from there on.
    std::optional<platform::BeneathDir> dir;
    try {
        dir.emplace(open_scope_root(root, made_with));
    } catch (const platform::BeneathError& e) {
        return doc_error("cannot open managed scope root: " + e.message());
    } catch (const Error& e) {
        return doc_error(e.message());
    }
    sm::AgentDocApplied applied;
    applied.node_id = node_label;
    applied.doc_id = doc.id;
    for (const auto& target : doc.targets) {
        if (!target.enabled) continue;
        if (keys && std::find(keys->begin(), keys->end(), target.key) == keys->end()) continue;
        applied.results.push_back(write_one(*dir, root, target));
    }
    return applied;
}

wire::Answer<wire::ClientMessageKind::GetAgentDocStatus> compute_agent_doc_status(const std::string& node_label,
                                                                                  const wire::AgentDocRecord& doc,
                                                                                  const std::string& root) {
    sm::AgentDocStatus status;
    status.node_id = node_label;
    status.doc_id = doc.id;
    for (const auto& target : doc.targets) {
        wire::AgentDocTargetStatus item;
        item.key = target.key;
        item.rel_path = target.rel_path;
        item.enabled = target.enabled;
        item.expected = render_agent_doc_content(target.content);
        // A stored path that is not plain ends the whole request with an error, dropping the items
        // gathered so far.
        if (!plain_components(target.rel_path)) return doc_error("unsafe target path '" + target.rel_path + "'");
        const std::string destination = join_scope_path(root, target.rel_path);
        item.abs_path = utf8_lossy(destination);
        item.current = read_text_lossy_prefix(destination);
        item.symlink_target = symlink_target_text(destination);
        // Reported next to the state and not part of it: a target can be in sync and still be
        // blocked from writing. Disabled targets are listed as well, with their `enabled` flag.
        item.apply_blocked_reason = resolve_in_managed_scope(root, destination).error;
        if (!item.current)
            item.state = wire::AgentDocTargetState::Missing;
        else if (*item.current == item.expected)
            item.state = wire::AgentDocTargetState::InSync;
        else
            item.state = wire::AgentDocTargetState::Diverged;
        status.targets.push_back(std::move(item));
    }
    return status;
}

wire::Answer<wire::ClientMessageKind::DiscoverAgentDocs> find_agent_doc_files(const wire::AgentDocScope& scope,
                                                                              const std::string& node_label,
                                                                              const std::string& root) {
    sm::AgentDocDiscovered found;
    found.node_id = node_label;
    found.scope = scope;
    // Lists the table's rows even where no file exists, so the client sees each possible target.
    // Content is read only from a regular file, while the link target and the blocking reason are
    // looked up either way.
    for (const auto& row : agent_doc_target_table(scope)) {
        // A row without a plain path is skipped here, where the status request would fail.
        if (!plain_components(row.rel_path)) continue;
        const std::string destination = join_scope_path(root, row.rel_path);
        wire::DiscoveredAgentFile file;
        file.key = std::string(row.key);
        file.label = std::string(row.label);
        file.rel_path = std::string(row.rel_path);
        file.abs_path = utf8_lossy(destination);
        file.exists = is_regular_file(destination);
        if (file.exists) file.content = read_text_lossy_prefix(destination);
        file.symlink_target = symlink_target_text(destination);
        file.apply_blocked_reason = resolve_in_managed_scope(root, destination).error;
        found.files.push_back(std::move(file));
    }
    return found;
}

}  // namespace velk::agent_docs
