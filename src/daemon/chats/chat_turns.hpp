#pragma once
// Files pasted into a chat message, written into the chat's own workspace.
#include <string>
#include <vector>

#include "daemon/chats/chat_lines.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

// Letters, digits, "-", "." and "_" only; never empty.
std::string safe_file_name(const std::string& name);
// Writes every file under "attachments/chats/<chat id>/" of the workspace, never replacing one;
// all or none.
std::vector<PastedFile> write_pasted_files(const std::string& workspace_dir, const Uuid& chat_id,
                                           const std::vector<wire::ChatFileUpload>& files);

}  // namespace velk::chats
