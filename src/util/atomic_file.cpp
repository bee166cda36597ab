#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "util/error.hpp"
#include "util/private_files.hpp"

namespace velk {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int err) {
    throw Error(what + " " + path.string() + ": " + std::strerror(err));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Returns errno of a failed close, 0 otherwise.
    int close() {
        if (fd_ < 0) return 0;
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view contents, const std::filesystem::path& temp) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("failed to write", temp, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write_temp(const std::filesystem::path& temp, std::string_view contents, mode_t mode, const struct stat* owner) {
    // A file of its own, never one left behind (another process may hold that one open) nor
    // what a link there names.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) fail("failed to remove", temp, errno);
    Fd fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode & 0700));
    if (fd.get() < 0) fail("failed to create", temp, errno);
    // The umask may have narrowed the mode.
    if (::fchmod(fd.get(), mode) != 0) fail("failed to set permissions of", temp, errno);
    // Only root may give a file away; anyone else writes it as its own.
    if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
        (void)::fchown(fd.get(), owner->st_uid, owner->st_gid);
    write_all(fd.get(), contents, temp);
    if (::fsync(fd.get()) != 0) fail("failed to sync", temp, errno);
    if (int err = fd.close()) fail("failed to close", temp, err);
}

// Two writers of one target share its temp file; without this, one could truncate the temp while
// the other renames it into place. Striped so that unrelated files don't wait on each other.
std::mutex& lock_for(const std::filesystem::path& temp) {
    static std::array<std::mutex, 32> stripes;
    return stripes[std::hash<std::string>{}(temp.native()) % stripes.size()];
}

void sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) fail("failed to open directory", dir, errno);
    if (::fsync(fd.get()) != 0) fail("failed to sync directory", dir, errno);
}

void replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                  std::string_view temp_suffix, const struct stat* owner) {
    std::filesystem::path temp = target;
    temp += std::string(temp_suffix);
    std::lock_guard lock(lock_for(temp));
    bool renamed = false;
    try {
        write_temp(temp, contents, mode, owner);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            fail("failed to rename " + temp.string() + " to", target, errno);
        }
        renamed = true;
        std::filesystem::path dir = target.parent_path();
        sync_directory(dir.empty() ? std::filesystem::path(".") : dir);
    } catch (const std::exception& e) {
        if (!renamed) ::unlink(temp.c_str());
        throw Error::with_context("failed to write " + target.string(), e);
    }
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                           std::string_view temp_suffix) {
    replace_file(target, contents, mode, temp_suffix, nullptr);
}

void write_private_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   std::string_view temp_suffix) {
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    replace_file(target, contents, exists ? private_file_mode(existing.st_mode) : 0600, temp_suffix,
                 exists ? &existing : nullptr);
}

}  // namespace velk
