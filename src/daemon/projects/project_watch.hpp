#pragma once
// Following changes to a directory tree: the event filter shared by every directory watcher of
// the daemon, and a watcher that turns each burst of counting events into one call.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace velk::platform {
struct FileEvent;
}

namespace velk::projects {

inline constexpr std::chrono::milliseconds kWatchDebounce{300};

// Build output, dependency and tool directories whose changes never count (exact names).
bool is_ignored_dir_name(std::string_view name);
// Whether an event under the watched `root` is a change: not an access, and some path has no
// ignored directory component below the root and no ".tmp" extension.
bool event_counts(const platform::FileEvent& event, const std::filesystem::path& root);

class DirectoryWatch {
public:
    // Watches `root` and its subdirectories (also new ones; ignored names and links left out) and
    // calls `on_change` on `executor` once no counting event has come for `quiet`. Throws
    // velk::Error when the root cannot be watched.
    DirectoryWatch(boost::asio::any_io_executor executor, const std::filesystem::path& root,
                   std::function<void()> on_change, std::chrono::milliseconds quiet = kWatchDebounce);
    ~DirectoryWatch();  // no on_change starts after this
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::projects
