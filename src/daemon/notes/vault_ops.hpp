#pragma once
// The vault's file operations. Each answers with one reply (its own NoteError on failure, never
// an exception) and the absolute paths it changed, which the caller mirrors to the bucket.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/request_rules.hpp"
#include "wire/runtime/codec.hpp"
#include "wire/server_message.hpp"

namespace velk::notes {

// The largest note and attachment, as the schema caps their writes (max=).
inline constexpr std::uint64_t kMaxNoteBytes = wire::client_message_cap_bytes(wire::ClientMessageKind::WriteNote);
inline constexpr std::uint64_t kMaxAttachmentBytes =
    wire::client_message_cap_bytes(wire::ClientMessageKind::UploadNote);

// A reply that any of several operations gives (a NoteError, a NoteActionResult) and the paths
// it changed, before the operation's own reply type takes it.
template <typename P>
struct VaultOutcome {
    P reply;
    std::vector<std::filesystem::path> changed;
};

// What an answer to requests of kind K can be made from.
template <typename R, wire::ClientMessageKind K>
concept AnswerOf = std::constructible_from<wire::Answer<K>, R>;

// The reply of the vault operation that serves requests of kind K, and the paths it changed.
template <wire::ClientMessageKind K>
struct VaultReply {
    VaultReply() = default;
    template <AnswerOf<K> R>
    VaultReply(R&& reply, std::vector<std::filesystem::path> changed = {})
        : reply(std::forward<R>(reply)), changed(std::move(changed)) {}
    template <wire::ReplyOf<K> P>
    VaultReply(VaultOutcome<P> outcome) : reply(std::move(outcome.reply)), changed(std::move(outcome.changed)) {}

    wire::Answer<K> reply;
    std::vector<std::filesystem::path> changed;
};

using Dir = std::filesystem::path;
using Note = wire::ClientMessageKind;

VaultReply<Note::ListNotes> list_notes(const Dir& dir);
VaultReply<Note::ReadNote> read_note(const Dir& dir, const std::string& path);
VaultReply<Note::ReadNoteBinary> read_note_binary(const Dir& dir, const std::string& path);
VaultReply<Note::WriteNote> write_note(const Dir& dir, const std::string& path, const std::string& content,
                                       const std::optional<std::string>& base_sha256);
VaultReply<Note::CreateNote> create_note(const Dir& dir, const std::string& path, const std::string& request_id);
VaultReply<Note::UploadNote> upload_note(const Dir& dir, const std::string& path, const wire::Bytes& data,
                                         const std::string& request_id);
VaultReply<Note::DeleteNote> delete_note(const Dir& dir, const std::string& path, const std::string& request_id);
VaultReply<Note::RenameNote> rename_note(const Dir& dir, const std::string& from, const std::string& to,
                                         const std::string& request_id);
VaultReply<Note::CopyNote> copy_note(const Dir& dir, const std::string& from, const std::string& to,
                                     const std::string& request_id);
VaultReply<Note::CreateFolder> create_folder(const Dir& dir, const std::string& path, const std::string& request_id);

}  // namespace velk::notes
