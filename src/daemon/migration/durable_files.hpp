#pragma once
// File primitives of the layout migration: tree digests, verified moves (copy, verify, rename and
// remove across file systems), refuse-if-different durable files and verified artifact copies.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/migration/migration_records.hpp"

namespace velk::migration {

// Lower-case hex SHA-256 over the sorted map of relative path → kind/content digest.
std::string hash_path_tree(const std::filesystem::path& path);
void verify_move_manifest(const std::filesystem::path& path, const std::string& expected);
void move_state_entry(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::string& manifest);
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
void copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& destination, bool replace);
// Same content already there: nothing written; other content: refused.
void write_durable_file(const std::filesystem::path& path, std::string_view content);
ArtifactRecord copy_artifact_verified(ArtifactRole role, const std::filesystem::path& source,
                                      const std::filesystem::path& stored_path, bool replace);
// Digest and length of a stored file.
ArtifactRecord sha256_file_record(ArtifactRole role, const std::filesystem::path& source,
                                  const std::filesystem::path& stored_path, bool executable);
std::string sha256_file_hex(const std::filesystem::path& path);
std::vector<MoveRecord> plan_state_moves(const MigrationPaths& paths);
void remove_path_if_exists(const std::filesystem::path& path);
void remove_durable_marker(const std::filesystem::path& path);
bool path_is_empty(const std::filesystem::path& path);
// Whether the path's own metadata (a final link not followed) can be read.
bool path_present(const std::filesystem::path& path);
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace velk::migration
