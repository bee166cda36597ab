/*
 * Replaces files so that a reader of the target sees the old contents or the new, not a mixture.
 * FileReplacement opens a temporary file in the target's directory, takes the contents through
 * write, and put_in_place renames it over the target; destroyed earlier, it discards the file. The
 * two free functions run those steps through replace_file, which holds a lock chosen by the temp
 * path and turns failures into Error. The private variant first reads the existing file's owner
 * and mode to carry them over.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/hex.hpp"
#include "util/private_files.hpp"
#include "util/random.hpp"
#include "util/test_hooks.hpp"

namespace velk {
namespace {

// The default argument is evaluated at each call, so it picks up the caller's errno. A caller that
// does other work after the failure saves the value and passes it.
[[noreturn]] void system_fail(const std::string& what, int err = errno) {
    throw std::system_error(err, std::generic_category(), "failed to " + what);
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
        // Forgotten whatever close returned: Linux frees the number even on an error, and closing
        // it again could hit a file another thread has just opened.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Two writers of one target share its temp file; without this, one could truncate the temp while
// the other renames it into place. Striped so that unrelated files don't wait on each other.
std::mutex& lock_for(const std::filesystem::path& temp) {
    static std::array<std::mutex, 32> stripes;
    // Equal paths always meet at one mutex; different paths may share one, which costs only some
    // waiting.
    return stripes[std::hash<std::string>{}(temp.native()) % stripes.size()];
}

// A rename changes the directory, not the file, so the directory needs its own fsync for the new
// entry to survive a power loss.
void sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) system_fail("open directory " + dir.string());
    if (::fsync(fd.get()) != 0) system_fail("sync directory " + dir.string());
}

void replace_file(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                  std::string_view temp_suffix, const struct stat* owner) {
    std::filesystem::path temp = target;
    temp += std::string(temp_suffix);
    // Taken before the constructor, which already unlinks the sibling, and released after `next`
    // is destroyed, so its cleanup is covered too.
    std::lock_guard lock(lock_for(temp));
    try {
        FileReplacement next(target, mode, temp_suffix);
        // Only root may give a file away; anyone else writes it as its own.
        if (owner && (owner->st_uid != ::geteuid() || owner->st_gid != ::getegid()))
            (void)::fchown(next.fd(), owner->st_uid, owner->st_gid);
        // Mode and owner are settled while the file is still empty, before any contents go in.
        next.write(contents);
        next.put_in_place(true);
    } catch (const std::exception& e) {
        throw Error::with_context("failed to write " + target.string(), e);
    }
}

}  // namespace

FileReplacement::FileReplacement(const std::filesystem::path& target, mode_t mode, std::string_view temp_suffix,
                                 Mode rule)
    : target_(target) {
    // An exact mode starts with the owner's bits alone and is widened by fchmod below: 0644 is
    // created as 0600. A masked one is left to the umask: 0644 under 027 becomes 0640.
    const mode_t made = rule == Mode::exact ? mode & 0700 : mode;
    const std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    // A sibling an older run left (a crash while it wrote through one) goes first: never one
    // left behind, nor one another process may hold open.
    const std::filesystem::path sibling = dir / fitted_file_name("", target.filename().string(), temp_suffix);
    // ENOENT means there was nothing to remove. ENOTDIR is left for the open below to report.
    if (::unlink(sibling.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        system_fail("remove " + sibling.string());
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, made);
    // The three errors tested next are taken as O_TMPFILE being unsupported and lead to the named
    // sibling; any other, such as a full disk, is final.
    if (fd_ >= 0) {
        unnamed_ = true;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // No unnamed files here: the sibling, made exclusively, not what a link there names.
        fd_ = ::open(sibling.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, made);
        if (fd_ < 0) system_fail("create " + sibling.string());
        named_ = sibling;
    } else {
        system_fail("create a temporary file in " + dir.string());
    }
    // The umask may have narrowed the mode.
    if (rule == Mode::exact && ::fchmod(fd_, mode) != 0)
        system_fail("set the permissions of " + target.string() + "'s temporary file");
}

// An unnamed file vanishes with its last descriptor; a named one must be unlinked. After a
// successful put_in_place there is neither descriptor nor name left, so nothing happens.
FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) ::unlink(named_.c_str());
}

void FileReplacement::write(std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t n = ::write(fd_, contents.data(), contents.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            system_fail("write " + target_.string() + "'s temporary file");
        }
        // A write may take only part: if 4 of 10 bytes went out, the next round sends the
        // remaining 6.
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
}

void FileReplacement::put_in_place(bool sync) {
    // SIGKILL ends the process with no destructor run, as a real crash would.
    if (test_hooks::stop_while_replacing(target_.filename().string())) ::kill(::getpid(), SIGKILL);
    // Synced before the rename; otherwise a crash could leave the target's name on a file whose
    // data never reached the disk.
    if (sync && ::fsync(fd_) != 0) system_fail("sync " + target_.string() + "'s temporary file");
    const std::filesystem::path dir =
        target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
    // linkat cannot replace an existing file, so the unnamed one first gets a random name, which
    // rename can then move over the target.
    if (unnamed_) {
        // A name only for the rename: it is gone again at once.
        std::array<std::uint8_t, 8> bytes{};
        fill_random(bytes);
        const std::string tail =
            "." + hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), 8)) + ".tmp";
        named_ = dir / fitted_file_name(".", target_.filename().string(), tail);
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        // Linking by descriptor alone can require a privilege. The second way goes through /proc,
        // where following the symlink reaches the open file rather than the link itself.
        if (::linkat(fd_, "", AT_FDCWD, named_.c_str(), AT_EMPTY_PATH) != 0 &&
            ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, named_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            const int err = errno;
            // Nothing was linked under this name, so the destructor must not unlink it.
            named_.clear();
            system_fail("name " + target_.string() + "'s temporary file", err);
        }
    }
    // Given up before closing, so that the destructor does not close it again if close fails. A
    // close error is still reported before the target is touched.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) system_fail("close " + target_.string() + "'s temporary file");
    if (::rename(named_.c_str(), target_.c_str()) != 0) system_fail("rename into " + target_.string());
    // The temporary name no longer exists after the rename. Had the rename failed, it would still
    // be set and the destructor would remove the file.
    named_.clear();
    if (sync) sync_directory(dir);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view contents, mode_t mode,
                           std::string_view temp_suffix) {
    replace_file(target, contents, mode, temp_suffix, nullptr);
}

void write_private_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   std::string_view temp_suffix) {
    struct stat existing {};
    // If stat fails for whatever reason, the file counts as new: mode 0600, and no owner to carry
    // over.
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    replace_file(target, contents, exists ? private_file_mode(existing.st_mode) : 0600, temp_suffix,
                 exists ? &existing : nullptr);
}

}  // namespace velk
