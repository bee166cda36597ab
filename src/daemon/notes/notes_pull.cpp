#include <set>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/sync_keys.hpp"
#include "daemon/notes/sync_manifest.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace velk::notes {

namespace {

// Whether any component between the root and `path` (the file itself included) is a link:
// a pulled object is never written through one.
bool through_link(const fs::path& root, const fs::path& rel) {
    fs::path cur = root;
    for (const auto& part : rel) {
        cur /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(cur, ec))) return true;
    }
    return false;
}

// What one pull works on, and what it has done.
struct Pull {
    Pull(fs::path vault_root, std::shared_ptr<s3::Client> client, PullScope scope)
        : root(std::move(vault_root)),
          store(std::move(client)),
          repairs_keys(scope == PullScope::repairs),
          manifest(load_sync_manifest(root)),
          vault(with_context("notes vault unavailable: " + root.string(),
                             [&] { return platform::BeneathDir::open(root); })) {}

    fs::path root;
    std::shared_ptr<s3::Client> store;
    // Whether misnamed keys are put right in the bucket, or only read as the notes they name.
    bool repairs_keys;
    SyncManifest manifest;
    platform::BeneathDir vault;
    std::set<std::string> listed;
    std::uint64_t written = 0, repairs = 0;
    SyncSkips skipped;
};

// The innermost cause: what the file system said, without the paths the daemon reached it by.
std::string root_cause(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain().back();
    return e.what();
}

// One key the pass goes on without, logged and kept for the sync's result.
void skip(Pull& p, const std::string& key, const char* message, std::string why) {
    log::warn(log_target::notes_sync, message, {{"key", key}, {"error", why}});
    p.skipped.push_back(key + ": " + why);
}

// The key a name is pushed under is that note, whatever the name decodes to further. Of an older
// key, the object goes; the file named as it decodes is a note with a key of its own and stays.
bool drop_over_encoded(Pull& p, const std::string& key, const fs::path& rel) {
    auto canonical = canonical_for_over_encoded(p.root, rel);
    if (!canonical) return false;
    // Left for a pass that may repair the bucket: the note it duplicates is there already.
    if (!p.repairs_keys) return true;
    with_context("S3 delete junk " + key, [&] { return p.store->remove(key); });
    p.manifest.entries.erase(key);
    log::info(log_target::notes_sync, "notes: self-healed over-encoded duplicate",
              {{"junk", rel.generic_string()}, {"canonical", canonical->generic_string()}});
    ++p.repairs;
    return true;
}

// A legacy key whose note is stored under its real name as recently or later goes (true).
bool drop_legacy(Pull& p, const s3::ObjectEntry& entry, const std::string& canonical_key) {
    const std::string& key = entry.key;
    auto head = with_context("S3 head " + canonical_key, [&] { return p.store->head(canonical_key); });
    if (!head || *head < entry.last_modified) return false;
    // The note comes from its real name, and the duplicate waits for a pass that may delete it.
    if (!p.repairs_keys) return true;
    with_context("S3 delete legacy " + key, [&] { return p.store->remove(key); });
    p.manifest.entries.erase(key);
    log::info(log_target::notes_sync, "notes: dropped legacy encoded duplicate",
              {{"from", key}, {"to", canonical_key}});
    ++p.repairs;
    return true;
}

// The note under a legacy key moves to its real name; its content is given back. A pull that only
// reads takes the note from the legacy key and leaves the bucket as it is: the legacy object
// stands for its real name meanwhile, so the note is not taken for deleted there.
std::string migrate_legacy(Pull& p, const std::string& key, const std::string& canonical_key) {
    auto content = with_context("S3 get legacy " + key, [&] { return p.store->get(key); });
    if (!p.repairs_keys) {
        p.listed.insert(canonical_key);
        return content;
    }
    with_context("S3 put migrated " + canonical_key, [&] { p.store->put(canonical_key, content); });
    with_context("S3 delete legacy " + key, [&] { return p.store->remove(key); });
    if (auto it = p.manifest.entries.find(key); it != p.manifest.entries.end()) {
        auto value = it->second;
        p.manifest.entries.erase(it);
        p.manifest.entries[canonical_key] = value;
    }
    p.listed.insert(canonical_key);
    log::info(log_target::notes_sync, "notes: migrated legacy encoded key to real name",
              {{"from", key}, {"to", canonical_key}});
    ++p.repairs;
    return content;
}

// The object is written to its note unless the note is as new or the same already.
void write_if_newer(Pull& p, const s3::ObjectEntry& entry, const fs::path& rel, const fs::path& local,
                    const std::string& canonical_key, std::optional<std::string> content) {
    if (auto local_time = local_modified_time(local); local_time && *local_time >= entry.last_modified) return;
    if (!content) content = with_context("S3 get " + entry.key, [&] { return p.store->get(entry.key); });
    std::string current;
    bool same = false;
    try {
        current = read_file_bytes(local);
        same = current == *content;
    } catch (const std::exception&) {
    }
    if (same) return;
    // A note this file system cannot hold (a name too long for it, a folder where the file goes)
    // is left out; the rest of the bucket still comes.
    try {
        // Through the vault's handle: a link put on the way since the check above leads nowhere.
        auto folder = with_context("create " + local.parent_path().string(), [&] {
            platform::Components names(rel.begin(), rel.end());
            names.pop_back();
            return p.vault.subdir(names, true);
        });
        write_atomic(folder.path_of(local.filename().string()), *content);
    } catch (const std::exception& e) {
        skip(p, entry.key, "notes: skipping S3 key that cannot be stored", root_cause(e));
        return;
    }
    p.manifest.entries[canonical_key] = sha256_hex(*content);
    ++p.written;
}

void pull_entry(Pull& p, const s3::ObjectEntry& entry) {
    const std::string& key = entry.key;
    if (key.empty() || key.ends_with("/")) return;
    p.listed.insert(key);
    auto rel = decode_s3_key(key);
    if (!rel) {
        log::warn(log_target::notes_sync, "notes: skipping S3 key with an undecodable or unsafe segment",
                  {{"key", key}});
        return;
    }
    // The manifest's name is the sync's own: no object is written over it.
    if (*rel == fs::path(kManifestName)) {
        p.manifest.entries.erase(key);
        skip(p, key, "notes: skipping S3 key that names the vault's own sync manifest",
             "the vault's own sync manifest");
        return;
    }
    fs::path local = (p.root / *rel).lexically_normal();
    if (!path_within(p.root, local) || through_link(p.root, *rel)) {
        log::warn(log_target::notes_sync, "notes: skipping S3 key that escapes the vault", {{"key", key}});
        return;
    }
    std::optional<std::string> current_key;
    try {
        current_key = s3_key_for_path(p.root, local);
    } catch (const std::exception&) {
    }
    if (current_key != key && drop_over_encoded(p, key, *rel)) return;
    if (!current_key) {
        log::warn(log_target::notes_sync, "notes: skipping S3 key that decodes to an invalid name", {{"key", key}});
        return;
    }
    std::optional<std::string> content;
    if (*current_key != key) {
        if (drop_legacy(p, entry, *current_key)) return;
        content = migrate_legacy(p, key, *current_key);
    }
    write_if_newer(p, entry, *rel, local, *current_key, std::move(content));
}

// The notes whose objects were deleted elsewhere go; the number of them is given back.
std::uint64_t apply_remote_deletions(Pull& p) {
    auto plan = remote_deletions_to_apply(p.root, p.manifest, p.listed);
    for (const auto& file : plan.delete_files) {
        std::error_code ec;
        fs::remove(file, ec);
        prune_empty_parents(p.root, file);
        log::info(log_target::notes_sync, "notes: applied remote deletion",
                  {{"note", vault_relative_path(p.root, file)}});
    }
    for (const auto& key : plan.forget_keys) p.manifest.entries.erase(key);
    if (!plan.delete_files.empty())
        log::info(log_target::notes_sync, "notes: applied remote deletions", {{"deleted", plan.delete_files.size()}});
    return plan.delete_files.size();
}

std::uint64_t pull_vault(const NotesSection& section, SyncSkips* skipped, PullScope scope) {
    fs::path root = ensure_notes_vault(section);
    Pull p(std::move(root), build_notes_store(section), scope);
    auto entries = with_context("S3 list failed", [&] { return p.store->list(); });
    for (const auto& entry : entries) pull_entry(p, entry);
    const std::uint64_t deleted = apply_remote_deletions(p);
    if (p.written > 0 || deleted > 0 || p.repairs > 0) {
        p.manifest.version = 1;
        save_sync_manifest(p.root, p.manifest);
    }
    if (skipped) *skipped = std::move(p.skipped);
    return p.written + deleted;
}

}  // namespace

std::uint64_t notes_pull(const NotesSection& section, SyncSkips* skipped, PullScope scope) {
    return with_vault_rights(notes_vault_dir(section), [&] { return pull_vault(section, skipped, scope); });
}

}  // namespace velk::notes
