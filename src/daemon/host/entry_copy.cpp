#include "daemon/host/entry_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "daemon/host/file_io.hpp"
#include "daemon/host/host_paths.hpp"
#include "platform/beneath_dir.hpp"
#include "platform/unique_fd.hpp"

namespace velk::host {

namespace {

using platform::UniqueFd;
using Failure = std::optional<std::string>;

Failure os_failure(int err) { return os_error_text(err); }

// The mode of `source` for its copy `made`: a set-ID bit stays only while the copy has the owner
// (or group) it names, so a copy made by root of another account's program is no program of root's.
mode_t kept_mode(const struct stat& source, int made) {
    mode_t mode = source.st_mode & 07777;
    struct stat st {};
    if (::fstat(made, &st) != 0) return mode & ~(S_ISUID | S_ISGID);
    if (st.st_uid != source.st_uid) mode &= ~S_ISUID;
    if (st.st_gid != source.st_gid) mode &= ~S_ISGID;
    return mode;
}

Failure write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) return std::string("failed to write whole buffer");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

Failure copy_file(int source, const struct stat& st, int into, const std::string& name) {
    UniqueFd out(::openat(into, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return os_failure(errno);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        ssize_t n = ::read(source, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) break;
        if (auto failed = write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) return failed;
    }
    if (::fchmod(out.get(), kept_mode(st, out.get())) != 0) return os_failure(errno);
    if (::close(out.release()) != 0) return os_failure(errno);
    return std::nullopt;
}

Failure copy_link(int dir, const std::string& name, int into) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return os_failure(errno);
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), into, name.c_str()) != 0) return os_failure(errno);
    return std::nullopt;
}

Failure copy_tree(int source, const struct stat& st, int into, const std::string& name, int depth) {
    if (depth > kMaxCopyDepth) return std::string("copy nesting too deep");
    // Only its maker may enter it until it holds its copy and its mode.
    if (::mkdirat(into, name.c_str(), 0700) != 0) return os_failure(errno);
    UniqueFd made(::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made) return os_failure(errno);
    std::vector<std::string> names;
    try {
        names = platform::entry_names(source);
    } catch (const platform::BeneathError& e) {
        return os_failure(e.code());
    }
    for (const auto& entry : names) {
        struct stat est {};
        if (::fstatat(source, entry.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(errno);
        if (S_ISLNK(est.st_mode)) {
            if (auto failed = copy_link(source, entry, made.get())) return failed;
            continue;
        }
        // Opened without following a link: one put in the entry's place since it was looked at fails.
        const int flags = S_ISDIR(est.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY | O_NONBLOCK | O_NOCTTY;
        UniqueFd child(::openat(source, entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        if (!child || ::fstat(child.get(), &est) != 0) return os_failure(errno);
        auto failed = S_ISDIR(est.st_mode) ? copy_tree(child.get(), est, made.get(), entry, depth + 1)
                                           : copy_file(child.get(), est, made.get(), entry);
        if (failed) return failed;
    }
    if (::fchmod(made.get(), kept_mode(st, made.get())) != 0) return os_failure(errno);
    return std::nullopt;
}

// Whether the folder `dir` is the directory `ancestor` or lies below it.
bool lies_within(int dir, const struct stat& ancestor) {
    UniqueFd cur(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (int level = 0; cur && level < 4096; ++level) {
        struct stat st {};
        if (::fstat(cur.get(), &st) != 0) return false;
        if (st.st_dev == ancestor.st_dev && st.st_ino == ancestor.st_ino) return true;
        UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat ust {};
        if (!up || ::fstat(up.get(), &ust) != 0 || (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino)) return false;
        cur = std::move(up);
    }
    return false;
}

}  // namespace

std::optional<std::string> copy_entry(int source, int into, const std::string& name) {
    struct stat st {};
    if (::fstat(source, &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return copy_file(source, st, into, name);
    if (lies_within(into, st)) return std::string("cannot copy a directory into itself");
    return copy_tree(source, st, into, name, 0);
}

}  // namespace velk::host
