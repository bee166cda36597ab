#pragma once
// Context attachments of a chat: files and directories of this node or of others, their
// statuses, listings and file reads, and the per-node cache of other nodes' files.

#include <optional>
#include <string>
#include <vector>

#include "daemon/chats/chat_needs.hpp"
#include "platform/user_access.hpp"
#include "util/awaitable.hpp"
#include "wire/chat.hpp"
#include "wire/project.hpp"

namespace velk::chats {

inline constexpr std::size_t kMaxChatAttachments = 64;
inline constexpr std::uint64_t kMaxContextFileBytes = 1024 * 1024;

std::vector<wire::ChatAttachment> validate_chat_attachments(ChatNeeds& state,
                                                            const std::vector<wire::ChatAttachment>& current,
                                                            const std::vector<wire::ChatAttachmentInput>& items);
bool is_remote_attachment(const ChatNeeds& state, const wire::ChatAttachment& attachment);
// Whether `path` is the attachment's path or, for a directory, below it; a path with "." or ".."
// among its names is inside nothing (its node would resolve it to anywhere).
bool path_in_attachment(const wire::ChatAttachment& attachment, const std::string& path);

boost::asio::awaitable<wire::ChatAttachmentStatus> compute_attachment_status(ChatNeeds state, Uuid chat_id,
                                                                             wire::ChatAttachment attachment,
                                                                             bool refresh);
boost::asio::awaitable<std::vector<wire::ChatAttachmentStatus>> get_chat_attachment_statuses(ChatNeeds state,
                                                                                             wire::ChatInfo chat,
                                                                                             bool refresh);
// The files of this node are walked and read with the rights of `reader` when there is one (the
// account the chat's agent runs as): a link that account put on the way leads only where it may
// go itself.
boost::asio::awaitable<std::vector<wire::ChatContextEntry>> list_chat_context(
    ChatNeeds state, wire::ChatInfo chat, std::optional<platform::UserIdentity> reader);

// This node's attachments of the chat, listed for another member's agent with `reader`'s rights.
boost::asio::awaitable<std::vector<wire::ChatContextEntry>> list_own_chat_context(
    ChatNeeds state, wire::ChatInfo chat, std::optional<platform::UserIdentity> reader);

struct ContextFile {
    std::string content;
    bool stale = false;
    std::optional<SystemTime> cached_at;
};
boost::asio::awaitable<ContextFile> read_chat_context_file(ChatNeeds state, wire::ChatInfo chat, std::string path,
                                                           std::optional<Uuid> node_id,
                                                           std::optional<platform::UserIdentity> reader);
// A file of this node that another member reads for the chat's agent: only an attachment of this
// node holds it, read with `reader`'s rights.
boost::asio::awaitable<std::string> read_own_context_file(ChatNeeds state, wire::ChatInfo chat, std::string path,
                                                          std::optional<platform::UserIdentity> reader);
// A file of this node inside `root`: no "." or ".." components, and no link followed below the
// root (nor for a file attachment the file's own name); regular files only, at most 1 MiB.
std::string read_contained_file(const std::string& root, bool root_is_file, const std::string& path);

boost::asio::awaitable<void> fetch_remote_attachment(ChatNeeds state, Uuid chat_id, wire::ChatAttachment attachment);
// Fetches each newly attached path of another node into the cache; one that cannot be read is
// logged and stays attached.
boost::asio::awaitable<void> fetch_new_attachments(ChatNeeds state, Uuid chat_id,
                                                   std::vector<wire::ChatAttachment> added);
void remove_chat_context_cache(ChatNeeds& state, const Uuid& chat_id);
void remove_attachment_cache(const Uuid& chat_id, const Uuid& attachment_id);
// The cached file list of a directory attachment and whether it was capped.
std::pair<std::vector<wire::FsTreeFile>, bool> cached_tree_files(const Uuid& chat_id,
                                                                 const wire::ChatAttachment& attachment);

}  // namespace velk::chats
