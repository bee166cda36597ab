#pragma once
// Which instruction files and asset directories each agent tool has, per kind of scope, and the
// fixed ids and limits of agent documents and assets.
#include <cstddef>
#include <span>
#include <string_view>

#include "util/uuid.hpp"
#include "wire/agent_doc.hpp"

namespace velk::agent_docs {

// Largest content of one document target or one asset, and the read cap of status and discovery.
inline constexpr std::size_t AGENT_DOC_MAX_BYTES = 262144;
inline constexpr std::size_t AGENT_ASSET_MAX_BYTES = 262144;
// Most files one asset discovery reports, over all provider directories together.
inline constexpr std::size_t AGENT_ASSET_DISCOVERY_LIMIT = 1000;

struct AgentDocTargetSpec {
    std::string_view key;
    std::string_view label;
    std::string_view rel_path;
};

struct AgentAssetProviderDir {
    std::string_view provider;
    std::string_view provider_label;
    std::string_view dir;
    wire::AgentAssetKind kind;
};

std::span<const AgentDocTargetSpec> agent_doc_target_table(const wire::AgentDocScope& scope);
std::span<const AgentAssetProviderDir> agent_asset_provider_dirs(const wire::AgentDocScope& scope);

// The id the user-scope document must carry.
Uuid user_agent_doc_id();
// The id a document of `scope` must carry: the fixed user id, or the project's id.
Uuid agent_doc_id_for_scope(const wire::AgentDocScope& scope);
// FNV-1a-128 over a fixed namespace and "user\n<rel_path>" or "project:<id>\n<rel_path>", laid
// out as a version-8 UUID: the same file of the same scope always has the same id.
Uuid derive_agent_asset_id(const wire::AgentDocScope& scope, std::string_view rel_path);

bool same_scope(const wire::AgentDocScope& a, const wire::AgentDocScope& b);

}  // namespace velk::agent_docs
