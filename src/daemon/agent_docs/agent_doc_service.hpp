#pragma once
// Agent documents: saving, listing and deleting stored documents, and bringing one to a scope's
// files (status, discovery, apply). Blocking; each returns exactly one reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::db {
class Database;
}

namespace velk::agent_docs {

// The reply that refuses an agent doc request with `message`.
wire::ServerMessage doc_error(std::string message);

wire::ServerMessage handle_save_agent_doc(db::Database& db, wire::AgentDocRecord doc);
wire::ServerMessage handle_list_agent_docs(db::Database& db);
wire::ServerMessage handle_delete_agent_doc(db::Database& db, const Uuid& id);

// The bytes an apply writes: trailing CR and LF dropped, then one LF (nothing for blank content).
std::string render_agent_doc_content(std::string_view content);

// AgentDocApplied, or AgentDocError when the root cannot be opened or belongs to another account
// than `made_with` names (see open_scope_root).
wire::ServerMessage write_agent_doc_targets(const std::string& node_label, const wire::AgentDocRecord& doc,
                                            const std::string& root,
                                            const std::optional<std::vector<std::string>>& keys,
                                            std::optional<RecordedOwner> made_with = std::nullopt);
// AgentDocStatus, or AgentDocError for a target whose path is not plain.
wire::ServerMessage compute_agent_doc_status(const std::string& node_label, const wire::AgentDocRecord& doc,
                                             const std::string& root);
wire::ServerMessage find_agent_doc_files(const wire::AgentDocScope& scope, const std::string& node_label,
                                         const std::string& root);

}  // namespace velk::agent_docs
