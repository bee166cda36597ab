#pragma once
// The vault's file operations. Each answers with one reply (its own NoteError on failure, never
// an exception) and the absolute paths it changed, which the caller mirrors to the bucket.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/runtime/codec.hpp"
#include "wire/server_message.hpp"

namespace velk::notes {

inline constexpr std::uint64_t kMaxNoteBytes = 1048576;
inline constexpr std::uint64_t kMaxAttachmentBytes = 26214400;

struct VaultReply {
    wire::ServerMessage reply;
    std::vector<std::filesystem::path> changed;
};

using Dir = std::filesystem::path;

VaultReply list_notes(const Dir& dir);
VaultReply read_note(const Dir& dir, const std::string& path);
VaultReply read_note_binary(const Dir& dir, const std::string& path);
VaultReply write_note(const Dir& dir, const std::string& path, const std::string& content,
                      const std::optional<std::string>& base_sha256);
VaultReply create_note(const Dir& dir, const std::string& path, const std::string& request_id);
VaultReply upload_note(const Dir& dir, const std::string& path, const wire::Bytes& data, const std::string& request_id);
VaultReply delete_note(const Dir& dir, const std::string& path, const std::string& request_id);
VaultReply rename_note(const Dir& dir, const std::string& from, const std::string& to, const std::string& request_id);
VaultReply copy_note(const Dir& dir, const std::string& from, const std::string& to, const std::string& request_id);
VaultReply create_folder(const Dir& dir, const std::string& path, const std::string& request_id);

}  // namespace velk::notes
