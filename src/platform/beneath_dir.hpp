#pragma once
// A directory opened once, beneath which files are created and replaced without ever leaving it:
// every path is resolved relative to the handle, ".." and absolute paths are refused, and no
// symbolic link is followed, the last component included. Files are replaced atomically (a
// temporary sibling renamed over the target).
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::platform {

// A refused or failed step; `code` is the errno behind it. `during_write` tells a failure after the
// destination was opened (writing, syncing, renaming into place) from a refused or failed open.
class BeneathError : public Error {
public:
    BeneathError(int code, std::string message, bool during_write = false)
        : Error(std::move(message)), code_(code), during_write_(during_write) {}
    int code() const { return code_; }
    bool during_write() const { return during_write_; }

private:
    int code_;
    bool during_write_;
};

// "<strerror> (os error N)"; EXDEV (a path that would leave the directory) reads
// "a path led outside of the filesystem".
std::string beneath_error_text(int code);

// The account new directories and files are given to.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class BeneathDir {
public:
    // Opens `root` as a directory; links in `root` itself are followed. Throws BeneathError.
    static BeneathDir open(const std::string& root);

    // From now on, directories this handle makes and files it writes belong to `owner`, given
    // through their own handles before a file takes its name (needs the right to change owners).
    void give_created_to(FileOwner owner) { owner_ = owner; }

    // Creates the directories `components` names (each a plain name), beneath the root, with every
    // missing one along the way. Existing directories are kept. Throws BeneathError.
    void create_directories(const std::vector<std::string>& components) const;
    // Replaces (or creates) the file `components` names with `contents`. An existing file keeps its
    // permission bits; a new one gets 0666 less the umask. Throws BeneathError; a zero-length
    // write is "failed to write whole buffer".
    void replace_file(const std::vector<std::string>& components, std::string_view contents) const;

    int fd() const { return fd_.get(); }

private:
    explicit BeneathDir(UniqueFd fd) : fd_(std::move(fd)) {}
    // The directory `components` names beneath the root; with `create`, missing ones are made.
    UniqueFd open_directory(const std::vector<std::string>& components, bool create) const;

    UniqueFd fd_;
    std::optional<FileOwner> owner_;
};

}  // namespace velk::platform
