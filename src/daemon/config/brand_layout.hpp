#pragma once
// The on-disk layouts of the old (Velk) and new (Pelora) brands, and the migration's own paths.
#include <filesystem>
#include <optional>
#include <string>

namespace velk {

struct BrandLayout {
    std::filesystem::path config_path;
    std::filesystem::path data_dir;
    std::filesystem::path attachments_dir;
    std::filesystem::path daemon_path;
    std::filesystem::path cli_path;
    std::string service_name;
    std::optional<std::string> service_definition;
};

struct MigrationPaths {
    std::string platform;
    bool explicit_config = false;
    BrandLayout old_layout;  // wire name "old"
    BrandLayout new_layout;  // wire name "new"
    std::filesystem::path journal_dir;
    std::filesystem::path backup_dir;
    std::filesystem::path completed_marker;
};

// Linux roots: a root process uses /etc and /var/lib, any other user $XDG_CONFIG_HOME and
// $XDG_DATA_HOME (defaults ~/.config and ~/.local/share), under "velk/Velk" and "dunvo/Pelora".
// Throws velk::Error ("could not determine the Velk layout", "--config path has no parent directory").
MigrationPaths detect_brand_layout(const std::optional<std::filesystem::path>& explicit_config);
// The layout the running daemon uses: always the old one (or that of the given path).
const BrandLayout& active_layout(const MigrationPaths& paths);

}  // namespace velk
