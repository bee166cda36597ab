/*
 * Sends the vault's notes to the S3 bucket, as a whole or one path at a time, and keeps the sync
 * manifest, which maps each key to the SHA-256 of its content, in step. A full push walks the
 * vault, uploads what differs from the manifest, then deletes the objects whose entries have no
 * local file left. The single-path operations change the bucket first and edit the manifest
 * afterwards. Nothing here locks the manifest between load and save, so these operations rely on
 * the sync turn of NotesRuntime to run one at a time.
 */
#include "daemon/core/log_targets.hpp"
#include "daemon/notes/notes_sync.hpp"

#include <algorithm>
#include <set>

#include "daemon/core/log.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/sync_keys.hpp"
#include "daemon/notes/sync_manifest.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"

namespace velk::notes {

namespace {

// A path the walk never sends: a name on it is hidden.
bool hidden(const fs::path& rel) {
    // One dotted component is enough: `.trash/a.md` is hidden, `a.b/c.md` is not.
    return std::any_of(rel.begin(), rel.end(), [](const fs::path& part) { return part.string().starts_with("."); });
}

std::uint64_t push_vault(const NotesSection& section) {
    fs::path root = ensure_notes_vault(section);
    auto store = build_notes_store(section);
    SyncManifest previous = load_sync_manifest(root);
    // Built afresh instead of edited, so a key keeps an entry only where a branch below puts it
    // there.
    SyncManifest next;
    next.version = 1;
    std::set<std::string> local_keys;
    std::vector<fs::path> stack{root};
    std::uint64_t pushed = 0, deleted = 0;

    while (!stack.empty()) {
        fs::path dir = stack.back();
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) throw Error::with_context("read dir " + dir.string(), Error(ec.message()));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const auto& entry = *it;
            std::string name = entry.path().filename().string();
            // A hidden folder never reaches the stack, so nothing beneath it is visited either.
            if (name.starts_with(".")) continue;
            fs::path rel = entry.path().lexically_relative(root);
            // A name that its own key brings back is a note of its own, whatever it decodes to.
            if (auto canonical = name_round_trips(root, rel) ? std::nullopt : canonical_for_over_encoded(root, rel)) {
                std::error_code rm;
                // is_directory follows links, so the second test sends a linked folder to the
                // plain remove, which takes the link and not its target.
                if (entry.is_directory(rm) && !entry.is_symlink(rm)) {
                    fs::remove_all(entry.path(), rm);
                } else {
                    fs::remove(entry.path(), rm);
                    prune_empty_parents(root, entry.path());
                }
                log::info(log_target::notes_sync, "notes: self-healed over-encoded duplicate (local)",
                          {{"junk", rel.generic_string()}, {"canonical", canonical->generic_string()}});
                continue;
            }
            std::error_code tec;
            // Tested before is_directory, which would follow the link: a linked folder would be
            // walked and its files uploaded as notes.
            if (entry.is_symlink(tec)) continue;
            if (entry.is_directory(tec)) {
                stack.push_back(entry.path());
                continue;
            }
            std::string key = s3_key_for_path(root, entry.path());
            // Recorded before the upload is decided, so a note that is skipped below still counts
            // as present and its object is not deleted.
            local_keys.insert(key);
            std::string content = read_file_bytes(entry.path());
            std::string hash = sha256_hex(content);
            // An unchanged hash settles the note without a request to the store.
            if (auto it2 = previous.entries.find(key); it2 != previous.entries.end() && it2->second == hash) {
                next.entries[key] = hash;
                continue;
            }
            auto remote = with_context("S3 head " + key, [&] { return store->head(key); });
            if (remote) {
                auto local = local_modified_time(entry.path());
                // Only a strictly later local time wins: with the remote at 100, a local 100 is
                // skipped and 101 is sent. A file whose time cannot be read is skipped too. The
                // skipped key gets no entry in `next`, so the following push compares it again.
                if (!local || *local <= *remote) {
                    log::debug(log_target::notes_sync, "notes: skip push - remote copy is newer", {{"key", key}});
                    continue;
                }
            }
            with_context("S3 put " + key, [&] { store->put(key, content); });
            next.entries[key] = hash;
            ++pushed;
        }
    }

    // An entry the walk did not meet stands for a note deleted here. An object that was never in
    // the manifest, such as one just uploaded by another node, is not touched.
    for (const auto& [key, hash] : previous.entries) {
        if (local_keys.contains(key)) continue;
        auto valid = valid_key(key);
        if (valid) {
            if (auto rel = decode_s3_key(*valid)) {
                // Not this vault's to delete (another tool's dot file, one the pull brought): its
                // entry stays for the pull to follow, the manifest's own name excepted.
                if (hidden(*rel)) {
                    if (*rel != fs::path(kManifestName)) next.entries[key] = hash;
                    continue;
                }
                std::string current = encode_s3_key(rel->generic_string());
                // The entry uses an older spelling of a key whose note is still here. The entry
                // lapses, and the object is left for the pull to settle.
                if (current != key && local_keys.contains(current)) continue;
            }
        }
        if (!valid) throw Error::with_context("rebuild S3 key from manifest entry " + key, Error("invalid object key"));
        with_context("S3 delete " + key, [&] { store->remove(*valid); });
        ++deleted;
    }
    if (deleted > 0)
        log::info(log_target::notes_sync, "notes: propagated local deletions to S3", {{"deleted", deleted}});
    // Written last: a throw from any upload or deletion above leaves the previous manifest in
    // place.
    save_sync_manifest(root, next);
    return pushed;
}

// Uploads without comparing hashes or times, so this copy replaces what the bucket holds under the
// key.
void push_file(const NotesSection& section, const fs::path& path) {
    fs::path root = ensure_notes_vault(section);
    std::string key = s3_key_for_path(root, path);
    std::string content = read_file_bytes(path);
    auto store = build_notes_store(section);
    // Hashed before the put, which moves the content away.
    std::string hash = sha256_hex(content);
    with_context("S3 put " + key, [&] { store->put(key, std::move(content)); });
    auto manifest = load_sync_manifest(root);
    manifest.version = 1;
    manifest.entries[key] = hash;
    save_sync_manifest(root, manifest);
}

// Serves a note and a folder alike: the object at the path's own key goes, then those below it.
// For the key `work`, `work` and `work/a.md` are removed, while `workshop.md` stays because the
// prefix ends in a slash.
void delete_key(const NotesSection& section, const fs::path& path) {
    fs::path root = ensure_notes_vault(section);
    std::string key = s3_key_for_path(root, path);
    auto store = build_notes_store(section);
    std::vector<std::string> removed;
    // The key is noted only when the store reports a removal.
    if (with_context("S3 delete " + key, [&] { return store->remove(key); })) removed.push_back(key);
    auto listed = with_context("S3 list " + key, [&] { return store->list(key + "/"); });
    std::vector<std::string> collected;
    for (const auto& e : listed)
        if (e.key == key || e.key.starts_with(key + "/")) collected.push_back(e.key);
    for (const auto& k : collected) {
        with_context("S3 delete " + k, [&] { return store->remove(k); });
        removed.push_back(k);
    }
    auto manifest = load_sync_manifest(root);
    std::size_t dropped = 0;
    // erase gives 0 or 1 per key, so the manifest is rewritten only if an entry really went.
    for (const auto& k : removed) dropped += manifest.entries.erase(k);
    if (dropped > 0) {
        manifest.version = 1;
        save_sync_manifest(root, manifest);
    }
}

}  // namespace

// The result counts uploads only; propagated deletions appear just in the log.
std::uint64_t notes_push(const NotesSection& section) {
    return with_vault_rights(notes_vault_dir(section), [&] { return push_vault(section); });
}

void notes_push_file(const NotesSection& section, const fs::path& path) {
    with_vault_rights(notes_vault_dir(section), [&] { push_file(section, path); });
}

void notes_delete_key(const NotesSection& section, const fs::path& path) {
    with_vault_rights(notes_vault_dir(section), [&] { delete_key(section, path); });
}

}  // namespace velk::notes
