#pragma once
// Two-way sync of the vault with its bucket: store set-up, push, pull and the single-note
// transfers. All blocking (file system and HTTP): callers run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/notes/s3_client.hpp"

namespace velk::notes {

// Throws "notes sync requires a [notes].bucket" / "failed to build S3 store for notes".
std::shared_ptr<s3::Client> build_notes_store(const NotesSection& section);
// The canonical vault root, created when missing; no instruction files are written.
std::filesystem::path ensure_notes_vault(const NotesSection& section);

// What a pass went on without: "<key>: <why>" each.
using SyncSkips = std::vector<std::string>;

// Each throws velk::Error with its context chain; each returns its count.
std::uint64_t notes_push(const NotesSection& section);
// Which way a pull may touch the bucket: a two-way pass also repairs the keys it finds misnamed
// (moving and deleting objects); a one-way pull only reads it.
enum class PullScope { repairs, reads_only };
std::uint64_t notes_pull(const NotesSection& section, SyncSkips* skipped = nullptr,
                         PullScope scope = PullScope::repairs);
void notes_push_file(const NotesSection& section, const std::filesystem::path& path);
void notes_delete_key(const NotesSection& section, const std::filesystem::path& path);

// Whether the section asks for S3 sync at all (enabled, with a bucket).
bool sync_configured(const std::optional<NotesSection>& section);

}  // namespace velk::notes
