#include "daemon/projects/project_watch.hpp"

#include <algorithm>
#include <iterator>

#include "daemon/core/debounce.hpp"
#include "daemon/core/log.hpp"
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

struct DirectoryWatch::Impl {
    std::shared_ptr<Debounce> debounce;
    std::unique_ptr<platform::FileWatcher> watcher;
};

DirectoryWatch::DirectoryWatch(boost::asio::any_io_executor executor, const fs::path& root,
                               std::function<void()> on_change, std::chrono::milliseconds quiet)
    : impl_(std::make_unique<Impl>()) {
    impl_->debounce = std::make_shared<Debounce>(std::move(executor), quiet, std::move(on_change));
    std::weak_ptr<Debounce> weak = impl_->debounce;
    impl_->watcher = platform::make_file_watcher(
        [weak, root](const platform::FileEvent& event) {
            if (!event_counts(event, root)) return;
            if (auto d = weak.lock()) d->notify();
        },
        [](const std::string& error) {
            log::debug("velk_daemon::projects", "project file watcher error", {{"error", error}});
        },
        [](const fs::path& dir) { return is_ignored_dir_name(dir.filename().native()); });
    impl_->watcher->watch(root, true);
}

DirectoryWatch::~DirectoryWatch() {
    impl_->watcher.reset();  // joins the watcher's thread: no event arrives after this
    impl_->debounce->stop();
}

}  // namespace velk::projects
