#include "daemon/app/exe_info.hpp"

#include <fstream>
#include <sstream>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/process.hpp"
#include "util/sha256.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Large enough for the disk, small enough that a 200 MB binary never sits in memory.
constexpr std::size_t kHashBlock = 1 << 20;

std::optional<std::string> read_whole(const fs::path& path, std::string* error = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        if (error) *error = "read failed";
        return std::nullopt;
    }
    return ss.str();
}

}  // namespace

std::string build_date_text() { return kBuildDate; }

std::optional<std::string> current_exe_sha256() {
    auto exe = platform::current_exe_path();
    if (!exe) return std::nullopt;
    std::ifstream in(*exe, std::ios::binary);
    if (!in) return std::nullopt;
    Sha256 digest;
    std::string block(kHashBlock, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return std::nullopt;
    return digest.finish_hex();
}

void remove_stale_binary_backup(const fs::path& exe) {
    fs::path backup = exe.string() + ".old";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(backup, ec))) return;
    if (fs::remove(backup, ec) && !ec) {
        log::info(log_target::daemon, "removed stale binary backup " + backup.string());
    } else {
        log::warn(log_target::daemon, "could not remove stale binary backup",
                  {{"path", backup}, {"error", ec.message()}});
    }
}

std::vector<fs::path>& stale_copy_candidates() {
    static std::vector<fs::path> candidates;
    return candidates;
}

void sweep_stale_daemon_copies(const fs::path& running_exe, const std::vector<fs::path>& candidates) {
    if (candidates.empty()) return;
    std::error_code ec;
    auto canonical_exe = fs::canonical(running_exe, ec);
    bool have_canonical = !ec;
    auto fresh = read_whole(running_exe);
    if (!fresh) return;
    for (const auto& candidate : candidates) {
        std::error_code e;
        (void)fs::status(candidate, e);
        if (e) continue;
        if (have_canonical) {
            auto c = fs::canonical(candidate, e);
            if (!e && c == canonical_exe) continue;
        }
        std::string error;
        auto existing = read_whole(candidate, &error);
        if (!existing) {
            log::warn(log_target::daemon, "startup-sweep: cannot read stale velkd candidate",
                      {{"path", candidate}, {"error", error}});
            continue;
        }
        if (*existing == *fresh) continue;
        fs::path aside = candidate.string() + ".old";
        fs::remove(aside, e);
        e.clear();
        fs::rename(candidate, aside, e);
        if (e) {
            log::warn(log_target::daemon, "startup-sweep: failed to move stale velkd aside",
                      {{"path", candidate}, {"error", e.message()}});
            continue;
        }
        fs::copy_file(running_exe, candidate, fs::copy_options::overwrite_existing, e);
        if (!e) {
            log::info(log_target::daemon, "startup-sweep: replaced stale velkd copy", {{"path", candidate}});
            fs::remove(aside, e);
        } else {
            log::warn(log_target::daemon, "startup-sweep: failed to copy fresh velkd; restoring previous",
                      {{"path", candidate}, {"error", e.message()}});
            std::error_code ignored;
            fs::rename(aside, candidate, ignored);
        }
    }
}

}  // namespace velk
