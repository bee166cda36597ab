#include "daemon/host/host_paths.hpp"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "daemon/config/config_env.hpp"
#include "daemon/config/daemon_config.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"

namespace velk::host {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& v) {
    if (v && !v->empty()) return v;
    return std::nullopt;
}

}  // namespace

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::string resolve_user_path(const DaemonConfig& config) {
    if (auto d = non_empty(config.default_working_dir)) return *d;
    if (auto v = config_env(config, "USERPROFILE")) return *v;
    if (auto v = config_env(config, "HOME")) return *v;
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    if (auto v = process_env("HOME")) return *v;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) return cwd.string();
    return ".";
}

std::string expand_user_path(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
        std::size_t i = 1;
        while (i < path.size() && (path[i] == '/' || path[i] == '\\')) ++i;
        std::string rest = path.substr(i);
        if (rest.empty()) return home;
        return (fs::path(home) / rest).string();
    }
    return path;
}

std::string users_root_dir(const DaemonConfig& config) {
    if (auto d = non_empty(config.default_working_dir)) return *d;
    std::error_code ec;
    if (fs::is_directory("/home", ec)) return "/home";
    return resolve_user_path(config);
}

std::optional<std::string> parent_text(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty() || p == "/") return std::nullopt;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return std::string("/");
    std::string parent = p.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    return parent;
}

DirectoryListing list_directory_entries(const std::string& dir) {
    require_path_without_nul(dir);
    DirectoryListing listing;
    listing.path = dir;
    listing.parent = parent_text(dir);
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) throw Error("cannot open " + dir + ": " + os_error_text(errno));
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            std::error_code ec;
            is_dir = fs::symlink_status(fs::path(dir) / std::string(name), ec).type() == fs::file_type::directory;
        }
        if (is_dir) listing.entries.emplace_back(name);
    }
    ::closedir(d);
    std::stable_sort(listing.entries.begin(), listing.entries.end());
    return listing;
}

std::string create_directory_all(const std::string& path) {
    require_path_without_nul(path);
    if (!path.empty()) {
        // As the file requests reach a folder: another account's link on the way leads nowhere.
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        if (ec) throw Error("failed to create directory: " + os_error_text(ec.value()));
        try {
            platform::BeneathDir::make_along_own_links(absolute);
        } catch (const platform::BeneathError& e) {
            throw Error("failed to create directory: " + e.message());
        }
    }
    char buf[PATH_MAX];
    if (::realpath(path.empty() ? "." : path.c_str(), buf)) return buf;
    return path;
}

}  // namespace velk::host
