/*
 * Holds the fixed tables that map a kind of scope to instruction files and asset directories, and
 * computes the ids of documents and assets. The lookups return views of constant arrays, picked by
 * whether the scope is the user's or a project's. A document's id follows from its scope alone,
 * while an asset's id is a hash of scope and relative path, so neither needs a database or a
 * counter.
 */
#include "daemon/agent_docs/agent_doc_tables.hpp"

#include <array>
#include <string>

namespace velk::agent_docs {

namespace {

using wire::AgentAssetKind;
namespace scope_v = wire::agent_doc_scope;

// The array size is written out: an extra entry does not compile, but one too few leaves a last
// entry with empty strings, so change the number together with the rows.
constexpr std::array<AgentDocTargetSpec, 4> kUserTargets{{
    {"claude", "Claude Code", ".claude/CLAUDE.md"},
    {"codex", "Codex", ".codex/AGENTS.md"},
    {"gemini", "Gemini CLI", ".gemini/GEMINI.md"},
    {"opencode", "opencode", ".config/opencode/AGENTS.md"},
}};

constexpr std::array<AgentDocTargetSpec, 8> kProjectTargets{{
    {"codex", "Codex", "AGENTS.md"},
    {"claude", "Claude Code", "CLAUDE.md"},
    {"gemini", "Gemini CLI", "GEMINI.md"},
    {"cursor", "Cursor", ".cursorrules"},
    {"copilot", "GitHub Copilot", ".github/copilot-instructions.md"},
    {"windsurf", "Windsurf", ".windsurfrules"},
    {"cline", "Cline", ".clinerules"},
    {"junie", "JetBrains Junie", ".junie/guidelines.md"},
}};

// A provider may have several directories of one kind, as opencode has both agents and agent. Code
// that looks up a provider and kind must therefore expect more than one match.
constexpr std::array<AgentAssetProviderDir, 12> kUserProviderDirs{{
    {"claude", "Claude Code", ".claude/skills", AgentAssetKind::Skill},
    {"claude", "Claude Code", ".claude/agents", AgentAssetKind::Agent},
    {"claude", "Claude Code", ".claude/commands", AgentAssetKind::Command},
    {"codex", "Codex", ".codex/skills", AgentAssetKind::Skill},
    {"codex", "Codex", ".codex/prompts", AgentAssetKind::Command},
    {"opencode", "opencode", ".config/opencode/skills", AgentAssetKind::Skill},
    {"opencode", "opencode", ".config/opencode/agents", AgentAssetKind::Agent},
    {"opencode", "opencode", ".config/opencode/agent", AgentAssetKind::Agent},
    {"opencode", "opencode", ".config/opencode/commands", AgentAssetKind::Command},
    {"opencode", "opencode", ".config/opencode/command", AgentAssetKind::Command},
    {"cursor", "Cursor", ".cursor/commands", AgentAssetKind::Command},
    {"gemini", "Gemini CLI", ".gemini/commands", AgentAssetKind::Command},
}};

constexpr std::array<AgentAssetProviderDir, 13> kProjectProviderDirs{{
    {"claude", "Claude Code", ".claude/skills", AgentAssetKind::Skill},
    {"claude", "Claude Code", ".claude/agents", AgentAssetKind::Agent},
    {"claude", "Claude Code", ".claude/commands", AgentAssetKind::Command},
    {"codex", "Codex", ".codex/skills", AgentAssetKind::Skill},
    {"opencode", "opencode", ".opencode/skills", AgentAssetKind::Skill},
    {"opencode", "opencode", ".opencode/agents", AgentAssetKind::Agent},
    {"opencode", "opencode", ".opencode/agent", AgentAssetKind::Agent},
    {"opencode", "opencode", ".opencode/commands", AgentAssetKind::Command},
    {"opencode", "opencode", ".opencode/command", AgentAssetKind::Command},
    {"cursor", "Cursor", ".cursor/commands", AgentAssetKind::Command},
    {"gemini", "Gemini CLI", ".gemini/commands", AgentAssetKind::Command},
    {"windsurf", "Windsurf", ".windsurf/workflows", AgentAssetKind::Command},
    {"cline", "Cline", ".clinerules/workflows", AgentAssetKind::Command},
}};

// Hashed ahead of the scope and path. Changing a byte here changes the id derived for each asset,
// so stored rows would no longer match.
constexpr std::array<std::uint8_t, 16> kAssetIdNamespace{0xa5, 0x5e, 0x7d, 0x0c, 0x4a, 0x9e, 0x4d, 0x0c,
                                                         0xa9, 0xe4, 0xd0, 0xca, 0x9e, 0x4d, 0x0c, 0xa9};

using u128 = unsigned __int128;

// The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
constexpr u128 make_u128(std::uint64_t hi, std::uint64_t lo) { return (u128(hi) << 64) | lo; }
// The standard offset basis and prime of 128-bit FNV.
constexpr u128 kFnvOffset = make_u128(0x6c62272e07bb0142ULL, 0x62b821756295c58dULL);
constexpr u128 kFnvPrime = make_u128(0x0000000001000000ULL, 0x000000000000013bULL);

// Xor first, then multiply, which is the 1a variant; the product wraps modulo 2^128. The state
// stays in `h`, so two calls in a row hash the same as one call over the joined bytes.
void fnv1a(u128& h, const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= kFnvPrime;
    }
}

}  // namespace

std::span<const AgentDocTargetSpec> agent_doc_target_table(const wire::AgentDocScope& scope) {
    if (scope.kind() == wire::AgentDocScopeKind::User) return kUserTargets;
    return kProjectTargets;
}

std::span<const AgentAssetProviderDir> agent_asset_provider_dirs(const wire::AgentDocScope& scope) {
    if (scope.kind() == wire::AgentDocScopeKind::User) return kUserProviderDirs;
    return kProjectProviderDirs;
}

Uuid user_agent_doc_id() { return Uuid::parse("11f70d0c-0a9e-4d0c-a9e4-d0ca9e4d0ca9"); }

// Since the id depends on the scope alone and the store upserts by id, saving a scope's document
// again under this id updates its one row.
Uuid agent_doc_id_for_scope(const wire::AgentDocScope& scope) {
    if (const auto* project = scope.get_if<scope_v::Project>()) return project->project_id;
    return user_agent_doc_id();
}

// The path is hashed byte for byte without normalizing, so "a.md" and "./a.md" get different ids.
// For a user scope and "a.md" the input is "user\na.md".
Uuid derive_agent_asset_id(const wire::AgentDocScope& scope, std::string_view rel_path) {
    std::string input;
    if (const auto* project = scope.get_if<scope_v::Project>())
        input = "project:" + project->project_id.to_string() + "\n";
    else
        input = "user\n";
    input.append(rel_path);

    u128 h = kFnvOffset;
    fnv1a(h, kAssetIdNamespace.data(), kAssetIdNamespace.size());
    fnv1a(h, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());

    Uuid id;
    // Most significant byte first: i = 0 shifts by 120 and i = 15 by 0.
    for (int i = 0; i < 16; ++i) id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (8 * (15 - i)));
    // These two lines overwrite six bits of the hash with the version and variant. A byte 6 of
    // 0x3c becomes 0x8c, and a byte 8 of 0xff becomes 0xbf.
    id.bytes[6] = static_cast<std::uint8_t>(0x80 | (id.bytes[6] & 0x0F));
    id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3F));
    return id;
}

bool same_scope(const wire::AgentDocScope& a, const wire::AgentDocScope& b) {
    if (a.kind() != b.kind()) return false;
    const auto* pa = a.get_if<scope_v::Project>();
    const auto* pb = b.get_if<scope_v::Project>();
    // The kinds are equal here, so a null `pa` means both are user scopes, and a non-null `pa`
    // means `pb` can be dereferenced.
    return !pa || pa->project_id == pb->project_id;
}

}  // namespace velk::agent_docs
