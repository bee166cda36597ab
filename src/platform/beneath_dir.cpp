#include "platform/beneath_dir.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "util/hex.hpp"
#include "util/random.hpp"

namespace velk::platform {

namespace {

[[noreturn]] void fail(int code) { throw BeneathError(code, beneath_error_text(code)); }

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Kernels before 5.6 have no openat2; the walk below gives the same guarantee one name at a time.
std::atomic<bool> g_openat2_missing{false};

int openat2_beneath(int dir, const std::string& path) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

// One plain name below `dir`, never through a link; one it makes goes to `owner`.
UniqueFd open_child_dir(int dir, const std::string& name, bool create, const std::optional<FileOwner>& owner) {
    if (!plain_name(name)) fail(EXDEV);
    bool made = false;
    if (create) {
        made = ::mkdirat(dir, name.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) fail(errno);
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    if (S_ISLNK(st.st_mode)) fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) fail(errno);
    if (made && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) fail(errno);
    return fd;
}

void write_all(int fd, std::string_view contents) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) throw BeneathError(EIO, "failed to write whole buffer");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string temp_name(const std::string& name) {
    std::uint8_t bytes[6];
    fill_random(bytes);
    return "." + name + ".tmp-" + hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::string beneath_error_text(int code) {
    if (code == EXDEV) return "a path led outside of the filesystem";
    if (code == ELOOP) return "a symbolic link on the path was not followed";
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

BeneathDir BeneathDir::open(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail(errno);
    return BeneathDir(std::move(fd));
}

UniqueFd BeneathDir::open_directory(const std::vector<std::string>& components, bool create) const {
    if (components.empty()) {
        UniqueFd self(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!self) fail(errno);
        return self;
    }
    for (const auto& c : components)
        if (!plain_name(c)) fail(EXDEV);
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        std::string joined;
        for (const auto& c : components) joined += (joined.empty() ? "" : "/") + c;
        UniqueFd fd(openat2_beneath(fd_.get(), joined));
        if (fd) return fd;
        int err = errno;
        if (err == ENOSYS || err == EPERM)
            g_openat2_missing.store(true, std::memory_order_relaxed);
        else if (!(create && err == ENOENT) && err != EAGAIN)
            fail(err);
    }
    UniqueFd cur = open_directory({}, false);
    for (const auto& c : components) cur = open_child_dir(cur.get(), c, create, owner_);
    return cur;
}

void BeneathDir::create_directories(const std::vector<std::string>& components) const {
    open_directory(components, true);
}

void BeneathDir::replace_file(const std::vector<std::string>& components, std::string_view contents) const {
    if (components.empty()) fail(EISDIR);
    const std::string& name = components.back();
    if (!plain_name(name)) fail(EXDEV);
    UniqueFd parent = open_directory({components.begin(), components.end() - 1}, false);

    mode_t mode = 0666;
    bool keep_mode = false;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) fail(ELOOP);
        if (S_ISDIR(st.st_mode)) fail(EISDIR);
        if (!S_ISREG(st.st_mode)) throw BeneathError(EINVAL, "destination is not a regular file");
        mode = st.st_mode & 07777;
        keep_mode = true;
    } else if (errno != ENOENT) {
        fail(errno);
    }

    const std::string temp = temp_name(name);
    UniqueFd file(::openat(parent.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) fail(errno);
    try {
        // Owner first: a change of owner may clear mode bits the file is to keep.
        if (owner_ && ::fchown(file.get(), owner_->uid, owner_->gid) != 0) fail(errno);
        if (keep_mode && ::fchmod(file.get(), mode) != 0) fail(errno);
        write_all(file.get(), contents);
        if (::fsync(file.get()) != 0) fail(errno);
        int fd = file.release();
        if (::close(fd) != 0) fail(errno);
        if (::renameat(parent.get(), temp.c_str(), parent.get(), name.c_str()) != 0) fail(errno);
    } catch (const BeneathError& e) {
        ::unlinkat(parent.get(), temp.c_str(), 0);
        throw BeneathError(e.code(), e.message(), true);
    }
    // The new contents are in place; a failed directory sync only weakens durability.
    ::fsync(parent.get());
}

}  // namespace velk::platform
