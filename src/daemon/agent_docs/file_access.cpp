/*
 * Reads files and directory trees for status and discovery through open descriptors, so the type
 * check and the bytes read concern the same file even if its path changes meanwhile. The directory
 * walk descends depth first, opening entries relative to their parent's descriptor, with one row
 * list and one budget shared by all levels. Callers that must tell a file at its limit from a
 * longer one ask for one byte more than the limit.
 */
#include "daemon/agent_docs/file_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "daemon/agent_docs/scope_paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/utf8.hpp"

namespace velk::agent_docs {

namespace {

using platform::UniqueFd;

// Allocates the full `cap` up front, then trims to what arrived; a short read is not the end of
// the file, only a read of 0 is.
std::optional<std::string> read_fd_capped(int fd, std::size_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    out.resize(cap);
    std::size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, out.data() + got, cap - got);
        if (n < 0) {
            // A signal arrived before any byte did; the read is repeated, not reported as a
            // failure.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

void walk(int dir_fd, const std::string& root, const std::string& rel_dir, const AgentAssetProviderDir& provider,
          std::vector<wire::DiscoveredAgentAsset>& rows, std::size_t& budget) {
    // closedir also closes the descriptor given to fdopendir, while `dir_fd` belongs to the caller
    // and is still needed for fstatat and openat; hence a duplicate.
    int listing_fd = ::dup(dir_fd);
    if (listing_fd < 0) return;
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
    if (!dir) {
        ::close(listing_fd);
        return;
    }
    while (budget > 0) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        std::string name = entry->d_name;
        // Also drops "." and "..", without which the recursion would not end.
        if (name.empty() || name.front() == '.') continue;
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        const std::string rel = rel_dir + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW repeats the link check at the open: an entry replaced by a link since
            // fstatat is not entered.
            UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) walk(sub.get(), root, rel, provider, rows, budget);
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        // O_NONBLOCK keeps the open from hanging should the entry have become a FIFO since
        // fstatat; read_fd_capped then rejects it by type.
        UniqueFd file(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) continue;
        auto bytes = read_fd_capped(file.get(), AGENT_ASSET_MAX_BYTES + 1);
        if (!bytes) continue;

        wire::DiscoveredAgentAsset row;
        row.kind = provider.kind;
        row.provider = std::string(provider.provider);
        row.provider_label = std::string(provider.provider_label);
        row.rel_path = utf8_lossy(rel);
        row.abs_path = utf8_lossy(join_scope_path(root, rel));
        // An oversized or non-UTF-8 file still yields a row and uses budget, but carries a flag in
        // place of content.
        if (bytes->size() > AGENT_ASSET_MAX_BYTES)
            row.too_large = true;
        else if (!is_valid_utf8(*bytes))
            row.binary = true;
        else
            row.content = std::move(*bytes);
        rows.push_back(std::move(row));
        --budget;
    }
}

}  // namespace

std::optional<std::string> read_regular_file_capped(const std::string& path, std::size_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return read_fd_capped(fd.get(), cap);
}

std::optional<std::string> read_text_lossy_prefix(const std::string& path) {
    auto bytes = read_regular_file_capped(path, AGENT_DOC_MAX_BYTES + 1);
    if (!bytes) return std::nullopt;
    // A file of 300000 bytes is read up to 262145 and cut to 262144 here.
    if (bytes->size() > AGENT_DOC_MAX_BYTES) bytes->resize(AGENT_DOC_MAX_BYTES);
    return utf8_lossy(*bytes);
}

std::optional<std::string> symlink_target_text(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    // readlink adds no terminator, so its return value alone gives the length of the target.
    std::string target(PATH_MAX, '\0');
    ssize_t len = ::readlink(path.c_str(), target.data(), target.size());
    if (len < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(len));
    return utf8_lossy(target);
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void walk_agent_asset_dir(const std::string& root, const std::string& dir, const AgentAssetProviderDir& provider,
                          std::vector<wire::DiscoveredAgentAsset>& rows, std::size_t& budget) {
    // No O_NOFOLLOW here: `dir` itself may be a link to a directory, unlike the entries below it.
    UniqueFd fd(::open(join_scope_path(root, dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    walk(fd.get(), root, dir, provider, rows, budget);
}

}  // namespace velk::agent_docs
