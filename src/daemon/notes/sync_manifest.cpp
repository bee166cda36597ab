/*
 * Keeps the record of what each object key last held in the bucket, and works out from it which
 * local files a remote deletion may remove. The manifest travels as JSON text: loading reads the
 * file and parses it, saving serializes it and puts it in place through write_atomic. Whatever
 * can't be read or parsed becomes the empty manifest, from which remote_deletions_to_apply plans
 * nothing. That function only draws up a plan; it changes neither the disk nor the manifest.
 */
#include "daemon/notes/sync_manifest.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "daemon/notes/sync_keys.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::notes {

// The map is ordered by key, so equal manifests give equal bytes. With no entries the object
// closes at once as "entries": {}.
std::string serialize_sync_manifest(const SyncManifest& m) {
    std::string out = "{\n  \"version\": " + std::to_string(m.version) + ",\n  \"entries\": {";
    if (m.entries.empty()) {
        out += "}\n}";
        return out;
    }
    out += "\n";
    std::size_t i = 0;
    for (const auto& [k, v] : m.entries) {
        out += "    ";
        json::write_string(out, k);
        out += ": ";
        json::write_string(out, v);
        // The count goes up before the comparison, so the last entry gets no comma: of two
        // entries, 1 < 2 adds one and 2 < 2 does not.
        out += ++i < m.entries.size() ? ",\n" : "\n";
    }
    out += "  }\n}";
    return out;
}

SyncManifest parse_sync_manifest(std::string_view text) {
    try {
        auto v = json::parse(text);
        if (v.kind() != json::Kind::Object) return {};
        const auto* version = v.find("version");
        const auto* entries = v.find("entries");
        // The range check comes before the cast below, which would turn 4294967296 into version 0.
        if (!version || !entries || version->kind() != json::Kind::U64 || version->as_u64() > UINT32_MAX ||
            entries->kind() != json::Kind::Object)
            return {};
        SyncManifest m;
        m.version = static_cast<std::uint32_t>(version->as_u64());
        for (const auto& member : entries->as_object()) {
            // One value that isn't a string discards the whole manifest, not just its own entry.
            if (member.value.kind() != json::Kind::String) return {};
            m.entries[member.key] = member.value.as_string();
        }
        return m;
    } catch (const std::exception&) {
        return {};
    }
}

SyncManifest load_sync_manifest(const fs::path& root) {
    std::ifstream in(root / kManifestName, std::ios::binary);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_sync_manifest(ss.str());
}

void save_sync_manifest(const fs::path& root, const SyncManifest& manifest) {
    try {
        write_atomic(root / kManifestName, serialize_sync_manifest(manifest));
    } catch (const Error& e) {
        log::warn(log_target::notes_sync, "notes: failed to write sync manifest", {{"error", e.message()}});
    }
}

void write_atomic(const fs::path& target, std::string_view bytes) {
    if (target.parent_path().empty()) throw Error("path has no parent: " + target.string());
    // Unnamed until it takes the target's place, so a crash leaves nothing beside the notes; a
    // full disk gains nothing at every pass either.
    std::optional<FileReplacement> next;
    try {
        // The optional lets the replacement be built inside this try and outlive it, so that
        // writing and putting in place report different errors.
        next.emplace(target, 0666, "." + Uuid::new_v4().to_string() + ".tmp", FileReplacement::Mode::masked);
        next->write(bytes);
    } catch (const std::system_error& e) {
        throw Error::with_context("write temp for " + target.string(), Error(e.code().message()));
    }
    try {
        next->put_in_place(false);
    } catch (const std::system_error& e) {
        throw Error::with_context("rename into " + target.string(), Error(e.code().message()));
    }
}

// Follows links, and gives nullopt for any failure of stat, not only for a missing file. Seconds
// and nanoseconds are added up: 10 s and 500000000 ns make 10.5 s.
std::optional<SystemTime> local_modified_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error::with_context("read " + path.string(), Error(std::strerror(errno)));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw Error::with_context("read " + path.string(), Error("read error"));
    return std::move(ss).str();
}

// Looks at the manifest keys that the bucket listing lacks. A file that still has the recorded
// hash is deleted and its key forgotten; a regular file with another hash is kept along with its
// key; where no regular file is left, only the key is forgotten.
DeletionPlan remote_deletions_to_apply(const fs::path& root, const SyncManifest& manifest,
                                       const std::set<std::string>& listed) {
    DeletionPlan plan;
    for (const auto& [key, hash] : manifest.entries) {
        if (listed.contains(key)) continue;
        auto valid = valid_key(key);
        if (!valid) {
            plan.forget_keys.push_back(key);
            continue;
        }
        auto rel = decode_s3_key(*valid);
        // The manifest itself is never a note to delete.
        if (!rel || *rel == fs::path(kManifestName)) {
            plan.forget_keys.push_back(key);
            continue;
        }
        fs::path full = root / *rel;
        // Normalizing folds ".." by text alone: under root /v, "../x" becomes /x and is refused.
        if (!path_within(root, full.lexically_normal())) {
            plan.forget_keys.push_back(key);
            continue;
        }
        std::error_code ec;
        // Never follow a link that leads out of the vault.
        if (fs::is_symlink(fs::symlink_status(full, ec))) {
            plan.forget_keys.push_back(key);
            continue;
        }
        std::ifstream in(full, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            if (!in.bad() && sha256_hex(ss.str()) == hash) {
                plan.delete_files.push_back(full);
                plan.forget_keys.push_back(key);
                continue;
            }
        }
        if (fs::is_regular_file(full, ec)) continue;  // changed locally (or unreadable): kept
        plan.forget_keys.push_back(key);
    }
    return plan;
}

// Climbs from the removed path and stops at the root or at the first folder that can't be removed,
// since fs::remove refuses one with content. For /v/a/b/n.md under /v it tries /v/a/b, then /v/a.
void prune_empty_parents(const fs::path& root, const fs::path& removed) {
    fs::path cur = removed;
    while (cur.has_parent_path() && cur.parent_path() != cur) {
        fs::path parent = cur.parent_path();
        if (parent == root || !path_within(root, parent)) return;
        std::error_code ec;
        if (!fs::remove(parent, ec) || ec) return;
        cur = parent;
    }
}

}  // namespace velk::notes
