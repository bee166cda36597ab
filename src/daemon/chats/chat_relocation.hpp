#pragma once
// A dedicated or design workspace inside the daemon's data directory (where the copies of other
// nodes' chats live) is out of reach of the account a chat's agent runs as: before that agent
// starts, the workspace moves into the account's home, under "velk-chats/".
#include <filesystem>
#include <optional>
#include <string>

namespace velk::chats {

// The workspace's new directory once moved; none when it is not a directory inside `data_dir`.
// Throws velk::Error (nothing moved) when the account is unknown or cannot reach its home, and
// when the move fails.
std::optional<std::string> move_workspace_into_user_home(const std::string& workspace_dir,
                                                         const std::filesystem::path& data_dir,
                                                         const std::string& user);

// True when `path` is below `root` (not `root` itself); both lexically normal.
bool strictly_inside(const std::filesystem::path& path, const std::filesystem::path& root);

// Throws velk::Error unless `user` can enter, read and write `dir`.
void require_user_can_reach(const std::string& user, const std::string& dir);

}  // namespace velk::chats
