#pragma once
// Agent assets: the library of skill, agent and command files, their discovery under a scope
// root, their comparison with the disk and their writing into place. Blocking; each returns
// exactly one reply.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::db {
class Database;
}

namespace velk::agent_docs {

// The reply that refuses an agent asset request with `message`.
wire::server_message::AgentAssetError asset_error(std::string message);

// The root directory of a scope on this node; nothing when its project is not known here.
using ScopeRootFn = std::function<std::optional<std::string>(const wire::AgentDocScope&)>;
// What a scope's root is held to, for a project's (scope_made_with).
using ScopeMadeWithFn =
    std::function<std::optional<RecordedOwner>(const wire::AgentDocScope&, const std::string& root)>;

wire::Answer<wire::ClientMessageKind::SaveAgentAsset> handle_save_agent_asset(
    db::Database& db, const wire::client_message::SaveAgentAsset& request);
wire::Answer<wire::ClientMessageKind::ListAgentAssets> handle_list_agent_assets(db::Database& db);
wire::Answer<wire::ClientMessageKind::DeleteAgentAsset> handle_delete_agent_asset(db::Database& db, const Uuid& id);

wire::Answer<wire::ClientMessageKind::DiscoverAgentAssets> find_agent_asset_files(const std::string& node_label,
                                                                                  const wire::AgentDocScope& scope,
                                                                                  const std::string& root);
wire::Answer<wire::ClientMessageKind::GetAgentAssetStatus> compute_agent_asset_status(db::Database& db,
                                                                                      const std::string& node_label,
                                                                                      const wire::AgentDocScope& scope,
                                                                                      const std::string& root);
// Writes each listed asset beneath the root of its own record's scope; per-asset failures go into
// the results.
wire::Answer<wire::ClientMessageKind::ApplyAgentAssets> apply_agent_assets(db::Database& db,
                                                                           const std::string& node_label,
                                                                           const std::vector<Uuid>& ids,
                                                                           const ScopeRootFn& scope_root,
                                                                           const ScopeMadeWithFn& made_with = {});

}  // namespace velk::agent_docs
