/*
 * Works out two parallel sets of paths, the old brand's and the new one's, and where the move
 * between them keeps its journal and backup. The roots come from the user's environment, or the
 * config file named by the caller is mapped to its new name and each data directory follows from
 * its config file. Paths are only computed here: nothing is created, moved or checked for
 * existence.
 */
#include "daemon/config/brand_layout.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/config/config_paths.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

struct Roots {
    fs::path config;
    fs::path data;
};

// An unset or empty HOME falls back to the password entry of the real user id; nullopt when that
// has no directory either.
std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
        return fs::path(pw->pw_dir);
    }
    return std::nullopt;
}

// A relative value in the variable counts as unset: XDG_CONFIG_HOME=conf with HOME=/home/a gives
// /home/a/.config.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback_under_home) {
    if (const char* v = std::getenv(var); v && *v && fs::path(v).is_absolute()) return fs::path(v);
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / fallback_under_home;
}

std::optional<Roots> platform_roots() {
    // A root process is a system service: system-wide locations.
    if (::geteuid() == 0) return Roots{"/etc", "/var/lib"};
    auto config = xdg_dir("XDG_CONFIG_HOME", ".config");
    auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
    if (!config || !data) return std::nullopt;
    return Roots{*config, *data};
}

// Compares whole components, so /a/bc is not under /a/b. The match is by text and case-sensitive,
// with no symlink or ".." resolved. Equal paths give an empty path, which differs from nullopt,
// "not under".
std::optional<fs::path> relative_under(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
        if (bi->empty()) continue;
        if (pi == p.end() || *pi != *bi) return std::nullopt;
    }
    fs::path rest;
    for (; pi != p.end(); ++pi) rest /= *pi;
    return rest;
}

std::size_t ifind(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return std::string::npos;
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (ascii_iequal(hay.substr(i, needle.size()), needle)) return i;
    }
    return std::string::npos;
}

// Tries three mappings, the most exact first; a path that none matches comes back unchanged, so
// old and new are then the same file.
fs::path map_to_new(const fs::path& p, const fs::path& old_config_dir, const fs::path& new_config_dir) {
    if (auto rest = relative_under(p, old_config_dir)) {
        // Appending an empty path would leave a trailing separator.
        return rest->empty() ? new_config_dir : new_config_dir / *rest;
    }
    std::string text = p.string();
    // Searched as text because a backslash does not split components on this platform. Only the
    // first match is replaced: /opt/velk/Velk/x.toml becomes /opt/dunvo/Pelora/x.toml.
    for (char sep : {'\\', '/'}) {
        std::string from = std::string(1, sep) + "velk" + sep + "Velk" + sep;
        if (auto at = ifind(text, from); at != std::string::npos) {
            std::string to = std::string(1, sep) + "dunvo" + sep + "Pelora" + sep;
            return fs::path(text.substr(0, at) + to + text.substr(at + from.size()));
        }
    }
    fs::path rebuilt;
    bool replaced = false;
    for (const auto& part : p) {
        std::string s = part.string();
        // A component must match whole, in any case: /srv/Velk/velk.toml becomes
        // /srv/pelora/velk.toml, its file name kept.
        if (part != p.root_name() && part != p.root_directory() && s != "." && s != ".." && ascii_iequal(s, "velk")) {
            rebuilt /= "pelora";
            replaced = true;
        } else {
            rebuilt /= part;
        }
    }
    return replaced ? rebuilt : p;
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path();
}

BrandLayout make_layout(fs::path config_path, fs::path data_dir, const fs::path& exe_dir, const char* daemon,
                        const char* cli, const char* service) {
    BrandLayout l;
    l.config_path = std::move(config_path);
    l.data_dir = std::move(data_dir);
    // Built from the member, since the parameter has been moved from.
    l.attachments_dir = l.data_dir / "attachments";
    l.daemon_path = exe_dir / daemon;
    l.cli_path = exe_dir / cli;
    l.service_name = service;
    return l;
}

}  // namespace

// True for anything beyond a root, so a bare file name passes while "/" and an empty path do not.
bool has_parent(const fs::path& path) { return path.has_relative_path(); }

// Both /srv/app/config/x.toml and /srv/app/x.toml give /srv/app/data: a directory named "config",
// in any case, is stepped over.
fs::path data_dir_for_config(const fs::path& config_file) {
    if (!has_parent(config_file)) throw Error("--config path has no parent directory");
    fs::path parent = config_file.parent_path();  // empty for a bare file name: the working directory
    if (ascii_iequal(parent.filename().string(), "config") && has_parent(parent)) {
        parent = parent.parent_path();
    }
    return parent / "data";
}

MigrationPaths detect_brand_layout(const std::optional<fs::path>& explicit_config) {
    auto roots = platform_roots();
    // Thrown even with an explicit config, whose mapping needs the old config root.
    if (!roots) throw Error("could not determine the Velk layout");
    fs::path old_base_cfg = roots->config / "velk" / "Velk";
    fs::path old_base_data = roots->data / "velk" / "Velk";
    fs::path new_base_cfg = roots->config / "dunvo" / "Pelora";
    fs::path new_base_data = roots->data / "dunvo" / "Pelora";

    fs::path old_config, new_config, old_data, new_data;
    if (!explicit_config) {
        old_config = old_base_cfg / "config" / "config.toml";
        new_config = new_base_cfg / "config" / "config.toml";
        old_data = old_base_data / "data";
        new_data = new_base_data / "data";
    } else {
        old_config = *explicit_config;
        new_config = map_to_new(*explicit_config, old_base_cfg / "config", new_base_cfg / "config");
        old_data = data_dir_for_config(old_config);
        new_data = data_dir_for_config(new_config);
    }

    // Both layouts name their programs in the directory of the running executable.
    fs::path exe_dir = executable_dir();
    MigrationPaths paths;
    paths.platform = "linux";
    paths.explicit_config = explicit_config.has_value();
    paths.old_layout = make_layout(old_config, old_data, exe_dir, "velkd", "velk", "velkd");
    paths.new_layout = make_layout(new_config, new_data, exe_dir, "pelorad", "pelora", "pelorad");
    const char* program_data = std::getenv("PROGRAMDATA");
    // Never inside the new data directory: that is where the migration moves the old data to.
    fs::path base = (program_data && *program_data) ? fs::path(program_data) : paths.new_layout.data_dir.parent_path();
    // With an explicit /srv/app/x.toml and no PROGRAMDATA, the new data directory is /srv/app/data
    // and the journal goes to /srv/app/Pelora/migration.
    paths.journal_dir = base / "Pelora" / "migration";
    paths.backup_dir = paths.journal_dir / "pre-pelora-backup";
    paths.completed_marker = paths.journal_dir / "completed.json";
    return paths;
}

// The reference points into `paths`, which must outlive it.
const BrandLayout& active_layout(const MigrationPaths& paths) { return paths.old_layout; }

}  // namespace velk
