#pragma once
// Following changes to a directory tree: the event filter shared by every directory watcher of
// the daemon, and a watcher that turns each burst of counting events into one call.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace velk {
class ProjectRoots;
}
namespace velk::platform {
struct FileEvent;
}

namespace velk::projects {

inline constexpr std::chrono::milliseconds kWatchDebounce{300};
// How often a watch looks whether its folder is still the one it watches, or back after it went.
inline constexpr std::chrono::milliseconds kWatchRootCheck{1000};

// Build output, dependency and tool directories whose changes never count (exact names).
bool is_ignored_dir_name(std::string_view name);
// Whether an event under the watched `root` is a change: not an access, and some path has no
// ignored directory component below the root and no ".tmp" extension.
bool event_counts(const platform::FileEvent& event, const std::filesystem::path& root);

// Throws velk::Error with the reason when the folder that stands at a watch's root now may not be
// watched (a link or a folder that is not the project's).
using FolderCheck = std::function<void()>;

// The folder `dir` may be watched while file requests would serve it as the project's.
FolderCheck folder_check(std::shared_ptr<ProjectRoots> roots, const Uuid& project, const std::string& dir);

class DirectoryWatch {
public:
    // Watches `root` and its subdirectories (also new ones; ignored names and links left out) and
    // calls `on_change` on `executor` once no counting event has come for `quiet`. A root that is
    // removed, moved away or replaced is watched again once a folder that `check` admits stands
    // there (a fresh clone), with one `on_change` for it. Throws velk::Error when the root cannot
    // be watched now.
    DirectoryWatch(boost::asio::any_io_executor executor, const std::filesystem::path& root,
                   std::function<void()> on_change, std::chrono::milliseconds quiet = kWatchDebounce,
                   FolderCheck check = {});
    ~DirectoryWatch();  // no on_change starts after this
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velk::projects
