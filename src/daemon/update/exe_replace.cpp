#include "daemon/update/exe_replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/executable_file.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"

namespace velk::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kVersionProbeLimit = std::chrono::seconds(15);
constexpr int kBackupRemovalAttempts = 3;

std::system_error os_error() { return std::system_error(errno, std::generic_category()); }

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error();
        if (n == 0) throw Error("write accepted no bytes");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A fresh file beside `final` holding `bytes`, renamed onto `final` once complete.
void write_beside(const fs::path& final, std::string_view bytes, mode_t mode) {
    std::string pattern = final.string() + ".XXXXXX";
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw os_error();
    try {
        write_fd(fd, bytes);
        if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw os_error();
        if (::close(fd) != 0) {
            fd = -1;
            throw os_error();
        }
        fd = -1;
        if (::rename(pattern.c_str(), final.c_str()) != 0) throw os_error();
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(pattern.c_str());
        throw;
    }
}

std::string last_word(const std::string& text) {
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    if (end == std::string::npos) return {};
    auto begin = text.find_last_of(" \t\r\n\f\v", end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1,
                       end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

}  // namespace

fs::path staged_exe_path(const fs::path& exe) { return fs::path(exe.string() + ".new"); }

void write_staged_executable(const fs::path& staged, std::string_view bytes) {
    with_context("write " + staged.string() + " failed", [&] { write_beside(staged, bytes, 0755); });
}

void check_staged_executable(const fs::path& staged, const std::string& expected_version) {
    if (!platform::is_native_executable(staged)) {
        throw Error("staged executable " + staged.string() + " is not an executable for this machine");
    }
    auto out = platform::program_output(staged, {"--version"}, kVersionProbeLimit);
    std::string reported = out ? last_word(*out) : std::string();
    if (reported != expected_version) {
        throw Error("staged executable " + staged.string() + " reports version " +
                    (reported.empty() ? std::string("(none)") : reported) + " instead of " + expected_version);
    }
}

void replace_executable(const fs::path& exe, const fs::path& staged) {
    const fs::path backup = exe.string() + ".old";
    // The backup of the update before goes first; a file that stays (busy, or a directory that
    // refuses for a moment) gets two more tries a second apart.
    for (int attempt = 0;; ++attempt) {
        if (::unlink(backup.c_str()) == 0 || errno == ENOENT) break;
        const std::string cause = std::strerror(errno);
        if (attempt == kBackupRemovalAttempts - 1)
            throw Error("failed to remove stale .old binary after 3 attempts: " + cause);
        log::warn(log_target::update, "failed to remove .old binary; retrying",
                  {{"attempt", attempt}, {"error", cause}});
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // A second name for the running file: the path itself never goes missing.
    if (::link(exe.c_str(), backup.c_str()) != 0) {
        std::error_code ec;
        fs::copy_file(exe, backup, fs::copy_options::overwrite_existing, ec);
        if (ec) throw Error("failed to rename current binary: " + ec.message());
    }
    if (::rename(staged.c_str(), exe.c_str()) != 0) {
        const std::string cause = std::strerror(errno);
        // The running executable never left its path: only the second name goes.
        ::unlink(backup.c_str());
        throw Error("failed to place new binary: " + cause);
    }
}

std::optional<fs::path> daemon_binary_dir(const std::string& platform) {
    if (platform != "windows-x64" && platform != "linux-x64" && platform != "linux-arm64") return std::nullopt;
    fs::path base;
    if (const char* env = std::getenv("VELKD_DAEMONS_DIR")) {
        base = env;
    } else if (auto exe = platform::current_exe_path(); exe && exe->has_parent_path()) {
        base = exe->parent_path() / "daemons";
    } else {
        base = "daemons";
    }
    return base / platform;
}

void sweep_stale_daemon_binaries(std::string_view bytes, const fs::path& installed_exe) {
    std::error_code ec;
    const fs::path installed = fs::canonical(installed_exe, ec);
    const bool resolved = !ec;
    std::vector<fs::path> candidates;
    if (const char* home = std::getenv("HOME"); home && *home)
        candidates.push_back(fs::path(home) / ".local/bin/velkd");
    candidates.push_back("/usr/local/bin/velkd");
    for (const auto& candidate : candidates) {
        std::error_code e;
        (void)fs::status(candidate, e);
        if (e) continue;
        if (resolved) {
            auto c = fs::canonical(candidate, e);
            if (!e && c == installed) continue;
        }
        try {
            write_beside(candidate, bytes, 0755);
            log::info(log_target::update, "sweep: replaced stale velkd copy", {{"path", candidate}});
        } catch (const std::exception& err) {
            log::warn(log_target::update, "sweep: failed to replace stale velkd copy",
                      {{"path", candidate}, {"error", err}});
        }
    }
}

}  // namespace velk::update
