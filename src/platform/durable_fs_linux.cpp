#include "platform/durable_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velk::platform {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

void write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        if (n == 0) throw std::system_error(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sync_fd(int fd) {
    if (::fsync(fd) != 0) throw_errno("fsync");
}

void write_new_file_synced(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) throw_errno("create " + path.string());
    write_all_fd(fd.get(), bytes);
    sync_fd(fd.get());
    if (::close(fd.release()) != 0) throw_errno("close " + path.string());
}

void sync_directory(const fs::path& dir) noexcept {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

void sync_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw_errno("open " + path.string());
    sync_fd(fd.get());
}

std::optional<UniqueFd> open_exclusive_lock_file(const fs::path& path, LockOpen mode) {
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
    if (mode == LockOpen::create_new) flags |= O_CREAT | O_EXCL;
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) throw_errno("open " + path.string());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        throw_errno("flock " + path.string());
    }
    return fd;
}

std::string read_whole_fd(int fd) {
    std::string out;
    char buf[4096];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read");
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace velk::platform
