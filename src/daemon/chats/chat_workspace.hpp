#pragma once
// Chat workspaces on disk: the scaffold of a new dedicated or design chat, the snapshot of a
// workspace as entries, and the writing of entries another node sent.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/beneath_dir.hpp"
#include "wire/chat.hpp"

namespace velk::chats {

inline constexpr std::size_t kMaxWorkspaceEntries = 50000;
inline constexpr std::uint64_t kMaxWorkspaceFile = 32ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxWorkspaceTotal = 128ull * 1024 * 1024;

// Prepares the root (never overwriting a file that exists) and returns its canonical path.
std::string scaffold_dedicated_chat_workspace(const std::string& root);
std::string scaffold_design_chat_workspace(const std::string& root);

bool is_ignored_workspace_dir(std::string_view name);
// Every directory and regular file below the root, links and ignored folders left out, sorted by path.
std::vector<wire::ChatWorkspaceEntry> collect_chat_workspace_entries(const std::string& root);

// The full path of a replicated entry beneath the root; refuses anything but plain names and
// any link on the way.
std::filesystem::path validate_workspace_entry_path(const std::filesystem::path& root, const std::string& entry_path);
// A workspace inside an account's home: reached from the home without following any link, and
// what is written there belongs to the account.
struct WorkspaceHome {
    std::filesystem::path home;
    platform::FileOwner owner;
};
void materialize_workspace_entries(const std::string& root, const std::vector<wire::ChatWorkspaceEntry>& previous,
                                   const std::vector<wire::ChatWorkspaceEntry>& incoming,
                                   const std::optional<WorkspaceHome>& home = std::nullopt);

// The folder name of a chat that arrives from another node.
std::string workspace_dir_slug(const std::string& title);
std::string replicated_workspace_folder(const Uuid& chat_id, const std::string& title);

}  // namespace velk::chats
