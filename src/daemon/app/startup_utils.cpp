#include "daemon/app/startup_utils.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>

#include "platform/process.hpp"
#include "util/hex.hpp"

namespace velk {
namespace fs = std::filesystem;

std::string generate_hex_secret() { return random_hex_secret(32); }

fs::path strip_verbatim_prefix(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= 4 && text.compare(0, 4, "\\\\?\\") == 0) return fs::path(text.substr(4));
    return path;
}

CreateDirOutcome create_dir_or_error(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return {false, "failed to create directory: " + ec.message()};
    }
    auto absolute = fs::absolute(path, ec);
    if (ec) return {true, path};
    return {true, strip_verbatim_prefix(absolute).string()};
}

fs::path daemons_dir() {
    if (const char* env = std::getenv("VELKD_DAEMONS_DIR")) return fs::path(env);
    if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path()) return exe->parent_path() / "daemons";
    return "daemons";
}

namespace {

bool holds_daemon_executable(const fs::path& folder) {
    std::error_code ec;
    fs::path candidate;
    // Regular files only, links followed: a directory or a dangling link is no executable.
    if (fs::is_regular_file(folder / "velkd", ec)) {
        candidate = folder / "velkd";
    } else if (fs::is_regular_file(folder / "velkd.exe", ec)) {
        candidate = folder / "velkd.exe";
    } else {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::string ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
            std::error_code e;
            if (ext == ".builddate" || !fs::is_regular_file(it->path(), e)) continue;
            entries.push_back(it->path());
        }
        if (ec || entries.empty()) return false;
        std::sort(entries.begin(), entries.end());
        candidate = entries.front();
    }
    auto size = fs::file_size(candidate, ec);
    return !ec && size > 0;
}

}  // namespace

std::vector<std::string> available_daemon_platforms(const fs::path& dir, const std::string& own_platform) {
    std::vector<std::string> out;
    for (const char* platform : {"windows-x64", "linux-x64", "linux-arm64"}) {
        if (platform == own_platform || holds_daemon_executable(dir / platform)) out.emplace_back(platform);
    }
    return out;
}

std::vector<std::string> available_daemon_platforms() { return available_daemon_platforms(daemons_dir(), VELK_PLATFORM); }

std::string unique_pty_name() {
    static std::atomic<std::uint64_t> counter{1};
    return "pty-" + std::to_string(platform::current_pid()) + "-" + std::to_string(counter.fetch_add(1));
}

}  // namespace velk
