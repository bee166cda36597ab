#pragma once
// The sync manifest (.velk-sync.json in the vault root): for each object key, the hash of the
// content last exchanged with the bucket. Also the file helpers the sync shares.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace velk::notes {

namespace fs = std::filesystem;

inline constexpr const char* kManifestName = ".velk-sync.json";

struct SyncManifest {
    std::uint32_t version = 0;
    std::map<std::string, std::string> entries;
    friend bool operator==(const SyncManifest&, const SyncManifest&) = default;
};

std::string serialize_sync_manifest(const SyncManifest& manifest);
// The empty manifest for anything unreadable.
SyncManifest parse_sync_manifest(std::string_view text);
SyncManifest load_sync_manifest(const fs::path& root);
// Failures are logged, never thrown.
void save_sync_manifest(const fs::path& root, const SyncManifest& manifest);

// Through a file unnamed until it is renamed over `target` (a "<name>.<uuid>.tmp" sibling where
// the file system has no unnamed files). Throws velk::Error.
void write_atomic(const fs::path& target, std::string_view bytes);
std::optional<SystemTime> local_modified_time(const fs::path& path);
// Throws std::system_error-based velk::Error "read {}".
std::string read_file_bytes(const fs::path& path);

struct DeletionPlan {
    std::vector<fs::path> delete_files;
    std::vector<std::string> forget_keys;
};
DeletionPlan remote_deletions_to_apply(const fs::path& root, const SyncManifest& manifest,
                                       const std::set<std::string>& listed);
void prune_empty_parents(const fs::path& root, const fs::path& removed);

}  // namespace velk::notes
