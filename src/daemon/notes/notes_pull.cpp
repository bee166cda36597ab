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

std::uint64_t pull_vault(const NotesSection& section) {
    fs::path root = ensure_notes_vault(section);
    auto store = build_notes_store(section);
    SyncManifest manifest = load_sync_manifest(root);
    const auto vault = with_context("notes vault unavailable: " + root.string(), [&] { return platform::BeneathDir::open(root); });
    std::set<std::string> listed;
    std::uint64_t written = 0, repairs = 0;

    auto entries = with_context("S3 list failed", [&] { return store->list(); });
    for (const auto& entry : entries) {
        const std::string& key = entry.key;
        if (key.empty() || key.ends_with("/")) continue;
        listed.insert(key);
        auto rel = decode_s3_key(key);
        if (!rel) {
            log::warn(log_target::notes_sync, "notes: skipping S3 key with an undecodable or unsafe segment",
                      {{"key", key}});
            continue;
        }
        fs::path local = (root / *rel).lexically_normal();
        if (!path_within(root, local) || through_link(root, *rel)) {
            log::warn(log_target::notes_sync, "notes: skipping S3 key that escapes the vault", {{"key", key}});
            continue;
        }
        std::optional<std::string> current_key;
        try {
            current_key = s3_key_for_path(root, local);
        } catch (const std::exception&) {
        }
        // The key a name is pushed under is that note, whatever the name decodes to further. Of
        // an older key, the object goes; the file named as it decodes is a note with a key of
        // its own and stays.
        if (current_key != key) {
            if (auto canonical = canonical_for_over_encoded(root, *rel)) {
                with_context("S3 delete junk " + key, [&] { return store->remove(key); });
                manifest.entries.erase(key);
                log::info(log_target::notes_sync, "notes: self-healed over-encoded duplicate",
                          {{"junk", rel->generic_string()}, {"canonical", canonical->generic_string()}});
                ++repairs;
                continue;
            }
        }
        if (!current_key) {
            log::warn(log_target::notes_sync, "notes: skipping S3 key that decodes to an invalid name", {{"key", key}});
            continue;
        }
        const std::string& canonical_key = *current_key;
        std::optional<std::string> content;
        if (canonical_key != key) {
            auto head = with_context("S3 head " + canonical_key, [&] { return store->head(canonical_key); });
            if (head && *head >= entry.last_modified) {
                with_context("S3 delete legacy " + key, [&] { return store->remove(key); });
                manifest.entries.erase(key);
                log::info(log_target::notes_sync, "notes: dropped legacy encoded duplicate",
                          {{"from", key}, {"to", canonical_key}});
                ++repairs;
                continue;
            }
            content = with_context("S3 get legacy " + key, [&] { return store->get(key); });
            with_context("S3 put migrated " + canonical_key, [&] { store->put(canonical_key, *content); });
            with_context("S3 delete legacy " + key, [&] { return store->remove(key); });
            if (auto it = manifest.entries.find(key); it != manifest.entries.end()) {
                auto value = it->second;
                manifest.entries.erase(it);
                manifest.entries[canonical_key] = value;
            }
            listed.insert(canonical_key);
            log::info(log_target::notes_sync, "notes: migrated legacy encoded key to real name",
                      {{"from", key}, {"to", canonical_key}});
            ++repairs;
        }
        if (auto local_time = local_modified_time(local); local_time && *local_time >= entry.last_modified) continue;
        if (!content) content = with_context("S3 get " + key, [&] { return store->get(key); });
        std::string current;
        bool same = false;
        try {
            current = read_file_bytes(local);
            same = current == *content;
        } catch (const std::exception&) {
        }
        if (same) continue;
        // Through the vault's handle: a link put on the way since the check above leads nowhere.
        auto folder = with_context("create " + local.parent_path().string(), [&] {
            platform::Components names(rel->begin(), rel->end());
            names.pop_back();
            return vault.subdir(names, true);
        });
        write_atomic(folder.path_of(local.filename().string()), *content);
        manifest.entries[canonical_key] = sha256_hex(*content);
        ++written;
    }

    auto plan = remote_deletions_to_apply(root, manifest, listed);
    for (const auto& file : plan.delete_files) {
        std::error_code ec;
        fs::remove(file, ec);
        prune_empty_parents(root, file);
        log::info(log_target::notes_sync, "notes: applied remote deletion",
                  {{"note", vault_relative_path(root, file)}});
    }
    for (const auto& key : plan.forget_keys) manifest.entries.erase(key);
    if (!plan.delete_files.empty())
        log::info(log_target::notes_sync, "notes: applied remote deletions", {{"deleted", plan.delete_files.size()}});
    if (written > 0 || !plan.delete_files.empty() || repairs > 0) {
        manifest.version = 1;
        save_sync_manifest(root, manifest);
    }
    return written + plan.delete_files.size();
}

}  // namespace

std::uint64_t notes_pull(const NotesSection& section) {
    return with_vault_rights(notes_vault_dir(section), [&] { return pull_vault(section); });
}

}  // namespace velk::notes
