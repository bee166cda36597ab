#include "daemon/projects/project_watch.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "daemon/core/debounce.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/project_roots.hpp"
#include "platform/file_watcher.hpp"

namespace velk::projects {

namespace fs = std::filesystem;

bool is_ignored_dir_name(std::string_view name) {
    static constexpr std::string_view kIgnored[] = {".git",        "dist",         "venv",         ".next",  "build",
                                                    ".venv",       "target",       "vendor",       ".cargo", ".gradle",
                                                    "__pycache__", "node_modules", ".docker-cache"};
    return std::find(std::begin(kIgnored), std::end(kIgnored), name) != std::end(kIgnored);
}

namespace {

bool path_counts(const fs::path& root, const fs::path& full) {
    // Only the components below the watched root: a project may itself live under a "build" directory.
    fs::path path = full.lexically_relative(root);
    if (path.empty() || *path.begin() == "..") path = full;
    for (const auto& part : path)
        if (is_ignored_dir_name(part.native())) return false;
    const std::string name = path.filename().native();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "tmp") == 0) return false;
    return true;
}

}  // namespace

bool event_counts(const platform::FileEvent& event, const fs::path& root) {
    if (event.kind == platform::FileEventKind::access) return false;
    return std::any_of(event.paths.begin(), event.paths.end(), [&](const fs::path& p) { return path_counts(root, p); });
}

namespace {

// Which directory `root` names now, its links followed as the watcher follows them.
std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

FolderCheck folder_check(std::shared_ptr<ProjectRoots> roots, const Uuid& project, const std::string& dir) {
    if (!roots) return {};
    return [roots = std::move(roots), project, dir] { open_project_folder(dir, roots->expected(project, dir)); };
}

// The watcher of the folder that stands at the root, remade whenever another one stands there:
// inotify follows the directory it was given, so a folder removed leaves it with nothing to watch
// and one moved away would have it watch the old folder under the new one's name.
struct DirectoryWatch::Impl : std::enable_shared_from_this<Impl> {
    Impl(boost::asio::any_io_executor executor, fs::path root, FolderCheck check)
        : executor(executor), root(std::move(root)), check(std::move(check)), timer(executor) {}

    boost::asio::any_io_executor executor;
    const fs::path root;
    const FolderCheck check;
    std::shared_ptr<Debounce> debounce;

    std::mutex mutex;  // guards what follows
    bool stopped = false;
    std::unique_ptr<platform::FileWatcher> watcher;  // none while no folder may be watched there
    std::optional<std::pair<dev_t, ino_t>> watched;  // the folder it watches
    std::uint64_t generation = 0;                    // of `watcher`
    std::string missing_reason;                      // why it is not watched, as last logged
    boost::asio::steady_timer timer;

    // Caller holds `mutex`. Throws when the folder there now cannot be watched.
    void arm() {
        if (check) check();
        const auto before = identity_of(root);
        const std::uint64_t armed = ++generation;
        std::weak_ptr<Debounce> weak_debounce = debounce;
        std::weak_ptr<Impl> weak_self = weak_from_this();
        auto fresh = platform::make_file_watcher(
            [weak_debounce, weak_self, root = root, executor = executor, armed](const platform::FileEvent& event) {
                // The root itself went (removed or moved away): look again at once, not at the next check.
                if (event.kind == platform::FileEventKind::remove && event.paths.size() == 1 &&
                    event.paths.front() == root)
                    boost::asio::post(executor, [weak_self, armed] {
                        if (auto self = weak_self.lock()) self->look(armed);
                    });
                if (!event_counts(event, root)) return;
                if (auto d = weak_debounce.lock()) d->notify();
            },
            [](const std::string& error) {
                log::debug(log_target::projects, "project file watcher error", {{"error", error}});
            },
            [](const fs::path& dir) { return is_ignored_dir_name(dir.filename().native()); });
        fresh->watch(root, true);
        // Swapped while it was being watched: the next look starts again.
        watched = before == identity_of(root) ? before : std::nullopt;
        watcher = std::move(fresh);
    }

    // Whether the folder at the root is still the one watched; watches the one there now when
    // not. `went` is the generation of a watcher whose root went, 0 for a periodic look.
    void look(std::uint64_t went) {
        std::unique_ptr<platform::FileWatcher> old;  // let go once the lock is
        std::lock_guard lock(mutex);
        if (stopped) return;
        const bool lost = went != 0 && went == generation;
        if (went != 0 && !lost) return;  // a report of a watcher already replaced
        const auto now = identity_of(root);
        if (!lost && watcher && watched && watched == now) return;
        old = std::move(watcher);
        watched.reset();
        if (!now) {
            if (missing_reason != "absent")
                log::debug(log_target::projects, "watched project folder is gone; watching it again once it is back",
                           {{"dir", root.string()}});
            missing_reason = "absent";
            return;
        }
        try {
            arm();
        } catch (const std::exception& e) {
            if (missing_reason != e.what())
                log::warn(log_target::projects, "watched project folder cannot be watched until it is the project's",
                          {{"dir", root.string()}, {"error", e.what()}});
            missing_reason = e.what();
            return;
        }
        missing_reason.clear();
        log::debug(log_target::projects, "watching the project folder made again", {{"dir", root.string()}});
        // What the client saw is gone: one change for the folder that stands there now.
        debounce->notify();
    }

    // Caller holds `mutex`.
    void schedule() {
        timer.expires_after(kWatchRootCheck);
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            auto self = weak.lock();
            if (!self) return;
            self->look(0);
            std::lock_guard lock(self->mutex);
            if (!self->stopped) self->schedule();
        });
    }
};

DirectoryWatch::DirectoryWatch(boost::asio::any_io_executor executor, const fs::path& root,
                               std::function<void()> on_change, std::chrono::milliseconds quiet, FolderCheck check)
    : impl_(std::make_shared<Impl>(executor, root, std::move(check))) {
    impl_->debounce = std::make_shared<Debounce>(std::move(executor), quiet, std::move(on_change));
    std::lock_guard lock(impl_->mutex);
    impl_->arm();
    impl_->schedule();
}

DirectoryWatch::~DirectoryWatch() {
    std::unique_ptr<platform::FileWatcher> watcher;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
        impl_->timer.cancel();
        watcher = std::move(impl_->watcher);
    }
    watcher.reset();  // joins the watcher's thread: no event arrives after this
    impl_->debounce->stop();
}

}  // namespace velk::projects
