#pragma once
// Watching directories for changes. Events and errors are delivered on the watcher's own thread;
// destroying the watcher stops it (never destroy it from inside one of its callbacks).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::platform {

enum class FileEventKind {
    access,  // read, opened, or closed without a change
    create,
    modify,    // contents written (also a close after writing)
    metadata,  // permissions, times, ownership
    remove,
    rename_from,  // the old name of a rename
    rename_to,    // the new name of a rename
};

struct FileEvent {
    FileEventKind kind;
    std::vector<std::filesystem::path> paths;  // full paths (watched directory + name)
    bool is_directory = false;
};

class FileWatcher {
public:
    using EventHandler = std::function<void(const FileEvent&)>;
    using ErrorHandler = std::function<void(const std::string& error)>;
    // True for a directory that a recursive watch leaves out, with everything below it.
    using DirectoryFilter = std::function<bool(const std::filesystem::path& dir)>;

    virtual ~FileWatcher() = default;
    // Starts watching `dir`, with its subdirectories (also those created later) when `recursive`.
    // Throws velk::Error when the directory cannot be watched.
    virtual void watch(const std::filesystem::path& dir, bool recursive = false) = 0;
    // Stops watching `dir` (and what was watched below it for a recursive watch).
    virtual void unwatch(const std::filesystem::path& dir) = 0;
};

// Throws velk::Error when the platform's watcher cannot be created.
std::unique_ptr<FileWatcher> make_file_watcher(FileWatcher::EventHandler on_event, FileWatcher::ErrorHandler on_error,
                                               FileWatcher::DirectoryFilter skip_dir = {});

}  // namespace velk::platform
