// inotify-based FileWatcher: one thread polls the inotify descriptor and an eventfd used to stop.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file_watcher.hpp"
#include "util/error.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes the kernel refuse a path that is not a directory. No open, read or
// close-without-write bit is asked for, so merely reading a watched file wakes nothing.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string errno_text(int err) { return std::strerror(err); }

// Callers of watch and unwatch change the kernel's watches and the watches_ table together under
// mutex_, while thread_ reads events and looks their descriptors up in that table. The event and
// error handlers run on thread_ with mutex_ released, so they may call watch or unwatch
// themselves.
class InotifyWatcher final : public FileWatcher {
public:
    InotifyWatcher(EventHandler on_event, ErrorHandler on_error, DirectoryFilter skip_dir)
        : on_event_(std::move(on_event)), on_error_(std::move(on_error)), skip_dir_(std::move(skip_dir)) {
        inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd_ < 0) throw Error("failed to create inotify instance: " + errno_text(errno));
        stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (stop_fd_ < 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(inotify_fd_);
            throw Error("failed to create eventfd: " + errno_text(err));
        }
        // Started last, since run() uses both descriptors straight away.
        thread_ = std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "velk-fswatch");
            run();
        });
    }

    // The write makes stop_fd_ readable, which ends the endless poll in run(). Joining comes
    // before the closes, so that the thread never polls a closed number that something else may
    // have reused.
    ~InotifyWatcher() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // misuse guard: never join ourselves
        } else if (thread_.joinable()) {
            thread_.join();
        }
        ::close(inotify_fd_);
        ::close(stop_fd_);
    }

    // Only a failure on `dir` itself throws, and then nothing has been recorded. Failures on
    // subdirectories go to pending_errors_, which the thread reports after its next batch of
    // events.
    void watch(const fs::path& dir, bool recursive) override {
        std::lock_guard lock(mutex_);
        add_watch(dir, recursive, true);
        if (recursive) add_subdirectories(dir);
    }

    // Matches by the recorded paths, as text, so `dir` must be spelled as it was given to watch.
    // Events still queued for an erased descriptor find no entry in handle() and are dropped.
    void unwatch(const fs::path& dir) override {
        std::lock_guard lock(mutex_);
        for (auto it = watches_.begin(); it != watches_.end();) {
            const fs::path& p = it->second.path;
            bool below = p == dir || is_below(p, dir);
            if (below) {
                ::inotify_rm_watch(inotify_fd_, it->first);
                it = watches_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    struct Watch {
        fs::path path;
        bool recursive;
    };

    // Works on path components, not on string prefixes: from "/a", "/a/b" is "b" and so below,
    // while "/ab" is "../ab" and is not. An empty result means that no relative path exists, as
    // between an absolute and a relative one.
    static bool is_below(const fs::path& p, const fs::path& dir) {
        auto rel = p.lexically_relative(dir);
        return !rel.empty() && *rel.begin() != "..";
    }

    // Caller holds mutex_.
    void add_watch(const fs::path& dir, bool recursive, bool throw_on_error) {
        int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
        if (wd < 0) {
            std::string text = "failed to watch " + dir.string() + ": " + errno_text(errno);
            if (throw_on_error) throw Error(text);
            pending_errors_.push_back(std::move(text));
            return;
        }
        // The kernel returns the same descriptor for a directory it already watches, so watching
        // it again replaces the entry instead of adding a second.
        watches_[wd] = Watch{dir, recursive};
    }

    // Caller holds mutex_.
    void add_subdirectories(const fs::path& dir) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            // is_directory follows symbolic links, so links to directories have to be left out
            // separately.
            if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
            // The filter runs with mutex_ held here, so it must not call watch or unwatch.
            if (skip_dir_ && skip_dir_(it->path())) {
                // Without this the iterator would still descend, and directories below a skipped
                // one would be watched.
                it.disable_recursion_pending();
                continue;
            }
            add_watch(it->path(), true, false);
        }
    }

    void run() {
        alignas(inotify_event) char buf[64 * 1024];
        pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        while (true) {
            int rc = ::poll(fds, 2, -1);
            if (rc < 0) {
                if (errno == EINTR) continue;
                report("file watcher poll failed: " + errno_text(errno));
                return;
            }
            // Tested before the events, so a stop wins over whatever is still queued.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                report("failed to read file events: " + errno_text(errno));
                continue;
            }
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                handle(*ev);
                // Records vary in size, and len counts the name with its padding: a 16-byte header
                // with len 16 moves on by 32 bytes.
                p += sizeof(inotify_event) + ev->len;
            }
            flush_errors();
        }
    }

    void report(const std::string& text) {
        if (on_error_) on_error_(text);
    }

    // Swaps the list out under the lock and reports after releasing it, so that an error handler
    // calling watch does not deadlock on mutex_.
    void flush_errors() {
        std::vector<std::string> errors;
        {
            std::lock_guard lock(mutex_);
            errors.swap(pending_errors_);
        }
        for (const auto& e : errors) report(e);
    }

    void handle(const inotify_event& ev) {
        // An overflow record belongs to no watch, so it has to be handled before the lookup by
        // descriptor.
        if (ev.mask & IN_Q_OVERFLOW) {
            report("file event queue overflowed - events were lost");
            return;
        }
        fs::path dir;
        bool recursive = false;
        {
            std::lock_guard lock(mutex_);
            auto it = watches_.find(ev.wd);
            if (ev.mask & IN_IGNORED) {
                // The kernel sends IN_IGNORED once a watch is gone. After unwatch the entry is
                // already erased; after the directory itself was deleted, it is erased here.
                if (it != watches_.end()) watches_.erase(it);
                return;
            }
            if (it == watches_.end()) return;
            dir = it->second.path;
            recursive = it->second.recursive;
        }
        FileEvent event;
        event.is_directory = (ev.mask & IN_ISDIR) != 0;
        // An event about an entry carries its name, such as "x" in "/a", giving "/a/x". One about
        // the watched directory itself has no name and reports the directory.
        event.paths.push_back(ev.len > 0 ? dir / ev.name : dir);
        if (ev.mask & (IN_CREATE))
            event.kind = FileEventKind::create;
        else if (ev.mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF))
            event.kind = FileEventKind::remove;
        else if (ev.mask & IN_MOVED_FROM)
            event.kind = FileEventKind::rename_from;
        else if (ev.mask & IN_MOVED_TO)
            event.kind = FileEventKind::rename_to;
        else if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE))
            event.kind = FileEventKind::modify;
        else if (ev.mask & IN_ATTRIB)
            event.kind = FileEventKind::metadata;
        else
            event.kind = FileEventKind::access;

        // New directories inside a recursive watch are watched too.
        if (recursive && event.is_directory && (ev.mask & (IN_CREATE | IN_MOVED_TO)) &&
            !(skip_dir_ && skip_dir_(event.paths.front()))) {
            std::lock_guard lock(mutex_);
            // The watch goes in before the scan: a subdirectory made in between is then found by
            // the scan, reported by the new watch, or both. The other order could miss it.
            add_watch(event.paths.front(), true, false);
            add_subdirectories(event.paths.front());
        }
        if (on_event_) on_event_(event);
    }

    EventHandler on_event_;
    ErrorHandler on_error_;
    DirectoryFilter skip_dir_;
    int inotify_fd_ = -1;
    int stop_fd_ = -1;
    // Guards watches_ and pending_errors_, which callers and thread_ share. It is not recursive.
    std::mutex mutex_;
    std::unordered_map<int, Watch> watches_;
    std::vector<std::string> pending_errors_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<FileWatcher> make_file_watcher(FileWatcher::EventHandler on_event, FileWatcher::ErrorHandler on_error,
                                               FileWatcher::DirectoryFilter skip_dir) {
    return std::make_unique<InotifyWatcher>(std::move(on_event), std::move(on_error), std::move(skip_dir));
}

}  // namespace velk::platform
