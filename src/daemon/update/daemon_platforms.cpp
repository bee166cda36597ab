#include "daemon/update/daemon_platforms.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/process.hpp"

namespace velk::update {
namespace fs = std::filesystem;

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

std::vector<std::string> available_daemon_platforms() {
    return available_daemon_platforms(daemons_dir(), VELK_PLATFORM);
}

}  // namespace velk::update
