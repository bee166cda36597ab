#pragma once
// File access for the model's tools, confined to the session's workspace: paths are relative,
// never climb with "..", and every open resolves beneath the workspace, so a symbolic link that
// leads outside is refused like a ".." would be.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agents::openrouter {

// The path's components (".", empty ones dropped) after the checks; throws velk::Error
// "absolute paths are not allowed" or "path traversal is not allowed". "/" and "\" both separate.
std::vector<std::string> resolve_workspace_path(std::string_view path);

// Each throws velk::Error with the operating system's message; an escape through a link reads
// "path traversal is not allowed".
std::vector<std::string> list_workspace_dir(const std::filesystem::path& workspace,
                                            const std::vector<std::string>& rel);
std::string read_workspace_file(const std::filesystem::path& workspace, const std::vector<std::string>& rel);
// Creates missing parent directories, then creates or replaces the file.
void write_workspace_file(const std::filesystem::path& workspace, const std::vector<std::string>& rel,
                          std::string_view content);

}  // namespace velk::agents::openrouter
