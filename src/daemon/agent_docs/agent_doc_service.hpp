#pragma once
// Agent documents: saving, listing and deleting stored documents, and bringing one to a scope's
// files (status, discovery, apply). Blocking; each returns exactly one reply.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::db {
class Database;
}

namespace velk::agent_docs {

// The reply that refuses an agent doc request with `message`.
wire::server_message::AgentDocError doc_error(std::string message);

wire::Answer<wire::ClientMessageKind::SaveAgentDoc> handle_save_agent_doc(db::Database& db, wire::AgentDocRecord doc);
wire::Answer<wire::ClientMessageKind::ListAgentDocs> handle_list_agent_docs(db::Database& db);
wire::Answer<wire::ClientMessageKind::DeleteAgentDoc> handle_delete_agent_doc(db::Database& db, const Uuid& id);

// The bytes an apply writes: trailing CR and LF dropped, then one LF (nothing for blank content).
std::string render_agent_doc_content(std::string_view content);

// AgentDocApplied, or AgentDocError when the root cannot be opened or belongs to another account
// than `made_with` names (see open_scope_root).
wire::Answer<wire::ClientMessageKind::ApplyAgentDoc> write_agent_doc_targets(
    const std::string& node_label, const wire::AgentDocRecord& doc, const std::string& root,
    const std::optional<std::vector<std::string>>& keys, std::optional<RecordedOwner> made_with = std::nullopt);
// AgentDocStatus, or AgentDocError for a target whose path is not plain.
wire::Answer<wire::ClientMessageKind::GetAgentDocStatus> compute_agent_doc_status(const std::string& node_label,
                                                                                  const wire::AgentDocRecord& doc,
                                                                                  const std::string& root);
wire::Answer<wire::ClientMessageKind::DiscoverAgentDocs> find_agent_doc_files(const wire::AgentDocScope& scope,
                                                                              const std::string& node_label,
                                                                              const std::string& root);

}  // namespace velk::agent_docs
