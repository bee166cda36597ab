/*
 * Loops on a non-blocking flock of velkd.lock until it is won or the deadline passes. On a win the
 * process id is written into the file and the descriptor goes to an InstanceLock, whose destructor
 * unlinks the file and then closes it. On a refusal the id in the file is compared with the holder
 * that platform::flock_holder reports, and a confirmed older daemon is terminated once before the
 * loop goes on. The flock decides who owns the directory; the id in the file only helps to
 * identify the holder.
 */
#include "daemon/app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/process.hpp"
#include "util/decimal.hpp"
#include "util/error.hpp"

namespace velk {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& context) {
    throw Error::with_context(context, std::system_error(errno, std::generic_category()));
}

// Reads from offset 0 with pread, so the descriptor's own position does not matter. The size is
// checked after each append: with full reads of 256 bytes, a large file stops at the 17th, at 4352
// bytes.
std::string read_fd(int fd) {
    std::string out;
    char buf[256];
    off_t off = 0;
    while (true) {
        ssize_t n = ::pread(fd, buf, sizeof buf, off);
        if (n < 0) throw std::system_error(errno, std::generic_category());
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        off += n;
        if (out.size() > 4096) break;
    }
    return out;
}

// False when the process has gone or its name cannot be read, so a process in doubt is not killed.
bool is_daemon_instance(std::uint32_t pid, const InstanceLockOptions& options) {
    if (!platform::process_is_running(pid)) return false;
    auto name = platform::process_exe_name(pid);
    if (!name) return false;
    if (auto own = platform::current_exe_path(); own && own->filename() == *name) return true;
    return std::find(options.daemon_exe_names.begin(), options.daemon_exe_names.end(), *name) !=
           options.daemon_exe_names.end();
}

}  // namespace

std::uint32_t parse_lock_pid(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) throw Error("cannot parse integer from empty string");
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    // For " 4321\n" first is 1 and last is 4, so four characters are parsed. The limit is
    // 4294967295: a text of 4294967296 is an overflow and leaves the switch for the last throw.
    auto parsed = parse_unsigned_decimal(std::string_view(text).substr(first, last - first + 1), 0xffffffffULL);
    switch (parsed.fault) {
        case DecimalFault::none: return static_cast<std::uint32_t>(parsed.value);
        case DecimalFault::empty: throw Error("cannot parse integer from empty string");
        case DecimalFault::invalid_digit: throw Error("invalid digit found in string");
        case DecimalFault::overflow: break;
    }
    throw Error("number too large to fit in target type");
}

InstanceLock acquire_instance_lock(const fs::path& data_dir, const InstanceLockOptions& options) {
    const fs::path path = data_dir / "velkd.lock";
    const std::uint32_t own = platform::current_pid();
    // Set once, before the loop, so waiting, killing and retrying share one allowance: the default
    // 5 s is about 25 passes of 200 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.deadline;
    bool killed = false;

    while (true) {
        // Opened anew on each pass, since a holder unlinks the file on release. O_CLOEXEC keeps
        // the descriptor out of executed programs, where it would hold the flock beyond the
        // daemon's life; O_NOFOLLOW makes a symbolic link here an error.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw_errno("opening lock file " + path.string());

        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A holder that was releasing may have unlinked the file we opened: lock the one on disk.
            struct stat held {
            }, on_disk{};
            if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &on_disk) != 0 || held.st_ino != on_disk.st_ino ||
                held.st_dev != on_disk.st_dev) {
                ::close(fd);
                continue;
            }
            try {
                // Another id found here was left by a holder that ended without unlinking the
                // file. It serves the log line only.
                std::string previous = read_fd(fd);
                if (!previous.empty() && previous != std::to_string(own)) {
                    log::debug(log_target::instance_lock, "stale instance lock removed, retrying", {{"path", path}});
                }
            } catch (const std::exception&) {
                // Unreadable leftovers are overwritten below.
            }
            std::string pid_text = std::to_string(own);
            // Emptied first, because a shorter id would leave the old one's tail: 678 written over
            // 12345 would read 67845.
            if (::ftruncate(fd, 0) != 0 ||
                ::pwrite(fd, pid_text.data(), pid_text.size(), 0) != static_cast<ssize_t>(pid_text.size())) {
                // close may change errno, which throw_errno reads.
                int err = errno;
                ::close(fd);
                errno = err;
                throw_errno("writing PID to lock file " + path.string());
            }
            ::fchmod(fd, 0600);
            log::info(log_target::instance_lock, "instance lock acquired", {{"path", path}, {"pid", own}});
            return InstanceLock(path, fd);
        }
        if (errno != EWOULDBLOCK) {
            int err = errno;
            ::close(fd);
            errno = err;
            throw_errno("locking " + path.string());
        }

        // Someone holds the lock: find out who.
        std::string contents;
        struct stat st {};
        try {
            contents = read_fd(fd);
        } catch (const std::exception& e) {
            ::close(fd);
            throw Error::with_context("reading lock file " + path.string(), e);
        }
        ::fstat(fd, &st);
        ::close(fd);

        // Read after the lock attempt, so even a deadline of zero gets one try at the lock.
        bool past_deadline = std::chrono::steady_clock::now() >= deadline;
        std::uint32_t other = 0;
        try {
            other = parse_lock_pid(contents);
        } catch (const std::exception& e) {
            // The holder may be between taking the lock and writing its id.
            if (past_deadline) throw Error::with_context("parsing PID from lock file " + path.string(), e);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }

        // Only a process that both holds the lock and runs a daemon executable is killed.
        auto holder = platform::flock_holder(st.st_dev, st.st_ino);
        // The id in the file alone proves nothing, as it may be stale and since reused by an
        // unrelated process. It must also be the reported holder of this very inode, and not this
        // process.
        bool verified = holder && *holder == other && other != own && is_daemon_instance(other, options);
        if (verified && !killed) {
            log::warn(log_target::instance_lock, "killing previous velkd instance to take over",
                      {{"other_pid", other}});
            platform::terminate_process(other);
            killed = true;
        }
        if (past_deadline) {
            if (killed) {
                throw Error("previous velkd instance (PID " + std::to_string(other) +
                            ") did not exit after kill; refusing to start");
            }
            throw Error("lock file " + path.string() + " is held by process " + std::to_string(other) +
                        ", which is not a velkd instance; refusing to start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

// The source is left with -1, which its destructor takes as nothing to release.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
    if (fd_ < 0) return;
    // Unlink while still holding the flock, so a waiter never locks a file about to vanish.
    if (::unlink(path_.c_str()) == 0) {
        log::debug(log_target::instance_lock, "instance lock released", {{"path", path_}});
    } else {
        // Captured before the logging call, which may change errno.
        std::error_code ec(errno, std::generic_category());
        log::warn(log_target::instance_lock, "failed to remove instance lock file on shutdown",
                  {{"path", path_}, {"error", ec.message()}});
    }
    ::close(fd_);
}

}  // namespace velk
