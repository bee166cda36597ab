/*
 * Computes and caches the running executable's digest, and tidies up older binaries beside it or
 * in other install places. The digest is stored behind a text that identifies the file it was read
 * from; the cached reader accepts it while that text still matches, and the full read renews it.
 * The tidying functions report trouble through the log and carry on.
 */
#include "daemon/app/exe_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/process.hpp"
#include "util/atomic_file.hpp"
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

// What tells the file apart from any other at the same path, or the same file rewritten.
std::optional<std::string> identity_text(int fd) {
    // Taken from the open descriptor, not the path, so it describes the very file being hashed
    // even if another has replaced it at that path. The change time also shows a rewrite whose
    // modification time was set back.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
    return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
           ns(st.st_mtim) + " " + ns(st.st_ctim) + " ";
}

bool is_digest_text(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string build_date_text() { return kBuildDate; }

std::optional<std::string> cached_exe_sha256(const fs::path& cache) {
    auto exe = platform::open_current_exe();
    if (!exe) return std::nullopt;
    const auto identity = identity_text(exe.get());
    if (!identity) return std::nullopt;
    std::error_code ec;
    const auto size = fs::file_size(cache, ec);
    // The record is the identity, 64 digits and a newline: with an identity of 80 bytes the file
    // must have 80 + 65 = 145. Checking the size first avoids reading a file that cannot match.
    if (ec || size != identity->size() + 65) return std::nullopt;
    auto text = read_whole(cache);
    if (!text || !text->starts_with(*identity) || text->back() != '\n') return std::nullopt;
    std::string digest = text->substr(identity->size(), 64);
    // The file may have changed since its size was taken, so the digits are checked again for
    // number and form.
    if (!is_digest_text(digest)) return std::nullopt;
    return digest;
}

std::optional<std::string> current_exe_sha256(const fs::path& cache) {
    auto exe = platform::open_current_exe();
    if (!exe) return std::nullopt;
    const auto before = identity_text(exe.get());
    Sha256 digest;
    std::string block(kHashBlock, '\0');
    while (true) {
        const ssize_t n = ::read(exe.get(), block.data(), block.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    std::string hex = digest.finish_hex();
    // The digest is kept if the identity was readable and is the same after the last read;
    // otherwise it could be filed under a state of the file it does not belong to. A failed write
    // costs just the cache, and the digest is still returned.
    if (before && before == identity_text(exe.get())) {
        try {
            write_file_atomically(cache, *before + hex + "\n");
        } catch (const std::exception& e) {
            log::warn(log_target::daemon, "could not keep the executable's digest", {{"error", e.what()}});
        }
    }
    return hex;
}

void remove_stale_binary_backup(const fs::path& exe) {
    fs::path backup = exe.string() + ".old";
    std::error_code ec;
    // symlink_status does not follow links, so a backup that is a dangling link still counts as
    // present and is removed.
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

// The empty check comes first because the running executable is read whole below, as is each
// candidate compared with it.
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
        // A candidate that does not exist is skipped, so the sweep replaces copies but does not
        // install new ones.
        if (e) continue;
        if (have_canonical) {
            auto c = fs::canonical(candidate, e);
            // A candidate that resolves to the running executable itself, say through a link, must
            // not be moved aside.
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
        // The old copy is renamed, not overwritten: Linux refuses to open a program for writing
        // while it is being executed, but lets it be renamed. It also leaves something to put back
        // if the copy fails.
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
            // The rename also replaces whatever a partly finished copy left at the candidate's
            // path.
            fs::rename(aside, candidate, ignored);
        }
    }
}

}  // namespace velk
