#pragma once
// Files the daemon writes into a user's directory. A managed file is replaced only while it is
// still the copy the daemon wrote last, which its sidecar (the SHA-256 of those bytes, kept in a
// mirror tree under .velk) records; a copy the user has changed is left alone.
#include <filesystem>
#include <string_view>

namespace velk::agents::skills {

// `path` with its extension replaced by "tmp" ("SKILL.md" -> "SKILL.tmp", "README" -> "README.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& path);
// Writes the temporary sibling, then renames it over `path`. Throws velk::Error.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

// <working_dir>/.velk/<path relative to working_dir>.sha256; a path outside the working
// directory gets its file name alone.
std::filesystem::path sidecar_path(const std::filesystem::path& working_dir, const std::filesystem::path& path);

// Writes the file and its sidecar, or logs and keeps a user-edited file. Throws velk::Error when a
// read or a write fails.
void write_managed_skill_file(const std::filesystem::path& working_dir, const std::filesystem::path& path,
                              std::string_view content);

}  // namespace velk::agents::skills
