/*
 * Answers the requests on the stored library of asset files: save, list and delete work on the
 * database, discovery walks the disk, status compares the two, and apply writes stored content to
 * disk. Apply shares state between its items: one RootHandles lives for the whole request, and
 * apply_one asks it for the opened root of each asset's scope. A database failure becomes an
 * asset_error reply, except during apply, where it is recorded in that one asset's result and the
 * remaining ids are still handled.
 */
#include "daemon/agent_docs/agent_asset_service.hpp"
#include "util/path_text.hpp"

#include <algorithm>
#include <map>

#include "daemon/agent_docs/agent_doc_service.hpp"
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

wire::server_message::AgentAssetError asset_error(std::string message) {
    return sm::AgentAssetError{std::move(message)};
}

namespace {

// Opened roots of one apply, so that assets of one scope share one handle.
class RootHandles {
public:
    // Keeps references to both functions, so they must outlive this object. It is a local of
    // apply_agent_assets, whose parameters last for the whole call.
    RootHandles(const ScopeRootFn& scope_root, const ScopeMadeWithFn& made_with)
        : scope_root_(scope_root), made_with_(made_with) {}

    // If `dir` is empty, `error` says why. `root` may be set without `dir`, when the folder is
    // known but could not be opened; `dir` is never set without `root`.
    struct Entry {
        std::optional<std::string> root;
        std::optional<platform::BeneathDir> dir;
        std::string error;
    };

    // The returned reference stays valid while later scopes are added, because a std::map does not
    // move its elements on insertion.
    const Entry& get(const wire::AgentDocScope& scope) {
        std::string key = scope_key(scope);
        auto it = entries_.find(key);
        if (it != entries_.end()) return it->second;
        Entry entry;
        entry.root = scope_root_(scope);
        if (!entry.root) {
            entry.error = "project not found on this node";
        } else {
            try {
                // `made_with_` may be empty, as it is by default in apply_agent_assets, and
                // calling an empty std::function throws std::bad_function_call. Hence the test
                // before the call.
                entry.dir.emplace(
                    open_scope_root(*entry.root, made_with_ ? made_with_(scope, *entry.root) : std::nullopt));
            } catch (const platform::BeneathError& e) {
                entry.error = "cannot open managed scope root: " + e.message();
            } catch (const Error& e) {
                entry.error = e.message();
            }
        }
        // Failures are kept too: ten assets of a project whose root cannot be opened cause one
        // attempt, and all ten report the same error.
        return entries_.emplace(std::move(key), std::move(entry)).first->second;
    }

private:
    // A scope that is not a project shares the single key "user", so it gets one entry for the
    // whole request.
    static std::string scope_key(const wire::AgentDocScope& scope) {
        if (const auto* p = scope.get_if<wire::agent_doc_scope::Project>()) return p->project_id.to_string();
        return "user";
    }

    const ScopeRootFn& scope_root_;
    const ScopeMadeWithFn& made_with_;
    std::map<std::string, Entry> entries_;
};

// Each early return leaves `written` as it was and sets `error`. The checks run from the record to
// its path to the scope's root, so an asset with both a bad path and an unopened root reports the
// path.
wire::AgentAssetApplyResult apply_one(db::Database& db, const Uuid& id, RootHandles& roots) {
    wire::AgentAssetApplyResult result;
    result.id = id;
    std::optional<wire::AgentAssetRecord> asset;
    try {
        asset = db_load_agent_asset(db, id);
    } catch (const std::exception& e) {
        result.error = "load failed: " + outer_message(e);
        return result;
    }
    if (!asset) {
        result.error = "asset not found";
        return result;
    }
    result.rel_path = asset->rel_path;
    const auto& handle = roots.get(asset->scope);
    // Filled in before the path is checked, so that a refused asset still shows where it would
    // have gone. It is for display only; the write below goes through the directory handle.
    if (handle.root) result.abs_path = utf8_lossy(join_scope_path(*handle.root, asset->rel_path));
    auto components = plain_components(asset->rel_path);
    if (!components) {
        result.error = "unsafe path '" + asset->rel_path + "'";
        return result;
    }
    if (!handle.dir) {
        result.error = handle.error;
        return result;
    }
    // Through a link that stays inside the scope (a home's ~/.claude kept among dotfiles), as a
    // document is.
    std::string plain;
    // Joins the checked components again with single slashes: {"skills", "a", "b.md"} becomes
    // "skills/a/b.md".
    for (const auto& c : *components) plain += (plain.empty() ? "" : "/") + c;
    // Dereferencing `root` is allowed here because an entry with an open `dir` has a root, and
    // entries without `dir` have returned above.
    auto where = write_target_in_scope(*handle.root, plain);
    if (where.refusal) {
        result.error = std::move(where.refusal);
        return result;
    }
    const auto& below = where.below;
    try {
        // Creates the parents only: for {"skills", "a", "b.md"} that is {"skills", "a"}. A file
        // directly in the root has a single component and needs no directory.
        if (below.size() > 1) handle.dir->create_directories({below.begin(), below.end() - 1});
        handle.dir->replace_file(below, asset->content);
        // Reached only when both the directories and the file succeeded, since either one throws
        // BeneathError on failure.
        result.written = true;
    } catch (const platform::BeneathError& e) {
        result.error = e.message();
    }
    return result;
}

}  // namespace

// Saving is create or replace: the id is derived from scope and path, so a second save of the same
// path in the same scope meets the existing record. The kind is not part of the id, so saving with
// another kind changes that record instead of adding one.
wire::Answer<wire::ClientMessageKind::SaveAgentAsset> handle_save_agent_asset(
    db::Database& db, const wire::client_message::SaveAgentAsset& request) {
    // Counts bytes, not characters, and content of exactly the limit is accepted.
    if (request.content.size() > AGENT_ASSET_MAX_BYTES)
        return asset_error("asset exceeds " + std::to_string(AGENT_ASSET_MAX_BYTES) + " bytes");
    if (has_nul(request.rel_path)) return asset_error(std::string(kPathWithNul));
    if (!is_safe_asset_rel_path(request.rel_path)) return asset_error("unsafe asset path '" + request.rel_path + "'");
    wire::AgentAssetRecord asset;
    asset.id = derive_agent_asset_id(request.scope, request.rel_path);
    const auto now = now_utc();
    std::optional<wire::AgentAssetRecord> existing;
    try {
        existing = db_load_agent_asset(db, asset.id);
    } catch (const std::exception& e) {
        return asset_error("failed to read existing asset: " + outer_message(e));
    }
    asset.scope = request.scope;
    asset.kind = request.kind;
    asset.rel_path = request.rel_path;
    asset.content = request.content;
    // The old record is loaded only for this: a replacement keeps its first creation time, and
    // just `updated_at` moves on.
    asset.created_at = existing ? existing->created_at : now;
    asset.updated_at = now;
    try {
        db_upsert_agent_asset(db, asset);
    } catch (const std::exception& e) {
        return asset_error("failed to save agent asset: " + outer_message(e));
    }
    return sm::AgentAssetSaved{std::move(asset)};
}

wire::Answer<wire::ClientMessageKind::ListAgentAssets> handle_list_agent_assets(db::Database& db) {
    try {
        return sm::AgentAssets{db_list_agent_assets(db)};
    } catch (const std::exception& e) {
        return asset_error("failed to list agent assets: " + outer_message(e));
    }
}

wire::Answer<wire::ClientMessageKind::DeleteAgentAsset> handle_delete_agent_asset(db::Database& db, const Uuid& id) {
    try {
        db_delete_agent_asset(db, id, db::AbsentRow::mark);
    } catch (const std::exception& e) {
        return asset_error("failed to delete agent asset: " + message_below(e, "failed to delete agent asset"));
    }
    return sm::AgentAssetDeleted{id};
}

wire::Answer<wire::ClientMessageKind::DiscoverAgentAssets> find_agent_asset_files(const std::string& node_label,
                                                                                  const wire::AgentDocScope& scope,
                                                                                  const std::string& root) {
    std::vector<wire::DiscoveredAgentAsset> rows;
    // Declared outside the loop because the limit covers all provider directories together, not
    // each one. Once it is used up, the later providers are not walked.
    std::size_t budget = AGENT_ASSET_DISCOVERY_LIMIT;
    for (const auto& provider : agent_asset_provider_dirs(scope)) {
        if (budget == 0) break;
        walk_agent_asset_dir(root, std::string(provider.dir), provider, rows, budget);
    }
    // The stable sort keeps rows of equal path in the order they were found. If two providers
    // yield the same path, the earlier provider's row comes first and is the one that std::unique
    // keeps below. std::unique drops only adjacent duplicates, so the sort must come first.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.rel_path < b.rel_path; });
    rows.erase(
        std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.rel_path == b.rel_path; }),
        rows.end());
    sm::AgentAssetsDiscovered found;
    found.node_id = node_label;
    found.scope = scope;
    found.assets = std::move(rows);
    return found;
}

wire::Answer<wire::ClientMessageKind::GetAgentAssetStatus> compute_agent_asset_status(db::Database& db,
                                                                                      const std::string& node_label,
                                                                                      const wire::AgentDocScope& scope,
                                                                                      const std::string& root) {
    std::vector<wire::AgentAssetRecord> tracked;
    try {
        tracked = db_list_agent_assets_in_scope(db, scope);
    } catch (const std::exception& e) {
        return asset_error("failed to load tracked assets: " + outer_message(e));
    }
    sm::AgentAssetStatus status;
    status.node_id = node_label;
    status.scope = scope;
    for (const auto& asset : tracked) {
        // One stored record with a refused path fails the whole status request, unlike apply,
        // where it fails only its own item.
        if (!is_safe_asset_rel_path(asset.rel_path)) return asset_error("unsafe path '" + asset.rel_path + "'");
        wire::AgentAssetStatusItem item;
        item.id = asset.id;
        item.kind = asset.kind;
        item.rel_path = asset.rel_path;
        const std::string path = join_scope_path(root, asset.rel_path);
        item.abs_path = utf8_lossy(path);
        // Capped like discovery: a file over the limit cannot equal a stored asset.
        auto bytes = read_regular_file_capped(path, AGENT_ASSET_MAX_BYTES + 1);
        // The read asks for one byte more than the limit, so a longer result proves the file is
        // too large. Such a result skips the UTF-8 test, because the cut may fall inside a
        // character. A file within the limit that is not UTF-8 counts as missing, as does one that
        // could not be read.
        if (!bytes || (bytes->size() <= AGENT_ASSET_MAX_BYTES && !is_valid_utf8(*bytes))) {
            item.state = wire::AgentDocTargetState::Missing;
        } else if (bytes->size() > AGENT_ASSET_MAX_BYTES) {
            // `current` is left unset here, as the bytes read are only the start of the file.
            item.state = wire::AgentDocTargetState::Diverged;
        } else {
            item.state =
                *bytes == asset.content ? wire::AgentDocTargetState::InSync : wire::AgentDocTargetState::Diverged;
            // Must follow the comparison, since the move empties the buffer that is compared.
            item.current = std::move(*bytes);
        }
        status.items.push_back(std::move(item));
    }
    return status;
}

wire::Answer<wire::ClientMessageKind::ApplyAgentAssets> apply_agent_assets(db::Database& db,
                                                                           const std::string& node_label,
                                                                           const std::vector<Uuid>& ids,
                                                                           const ScopeRootFn& scope_root,
                                                                           const ScopeMadeWithFn& made_with) {
    RootHandles roots(scope_root, made_with);
    sm::AgentAssetsApplied applied;
    applied.node_id = node_label;
    // Results follow the order of `ids`, one for each entry; an id listed twice is loaded and
    // written twice.
    for (const auto& id : ids) applied.results.push_back(apply_one(db, id, roots));
    return applied;
}

}  // namespace velk::agent_docs
