#pragma once
// Where config.toml, its directory and the data directory are. Nothing is cached: every call
// scans the command line and works the layout out again.
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace velk {

// The path of the first "--config PATH" or "--config=PATH" among `args` (program name first), or nothing.
std::optional<std::filesystem::path> config_arg(std::span<const std::string> args);
// The same over this process's command line.
std::optional<std::filesystem::path> config_arg();

// Throw velk::Error ("--config path has no parent directory", "failed to create data directory").
std::filesystem::path config_path();
std::filesystem::path config_dir();
std::filesystem::path ensure_data_dir();

// The same, for an explicit `--config` value (nothing: the default layout).
std::filesystem::path config_path_for(const std::optional<std::filesystem::path>& arg);
std::filesystem::path config_dir_for(const std::optional<std::filesystem::path>& arg);
std::filesystem::path ensure_data_dir_for(const std::optional<std::filesystem::path>& arg);

// False for an empty path or a bare root: the only paths without a parent directory.
bool has_parent(const std::filesystem::path& path);

// DIR/config/x.toml → DIR/data; DIR/x.toml → DIR/data.
// Throws velk::Error("--config path has no parent directory").
std::filesystem::path data_dir_for_config(const std::filesystem::path& config_file);

}  // namespace velk
