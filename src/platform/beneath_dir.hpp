#pragma once
// A directory opened once, beneath which files and folders are created, replaced, read and
// removed without ever leaving it: every path is a list of plain names resolved relative to the
// handle, and no symbolic link is followed, the last component included (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or O_NOFOLLOW one name at a time where the kernel has
// no openat2). Every write of the daemon beneath a directory another account can write goes
// through here, so that account's links lead nowhere. Files are replaced atomically: a temporary
// sibling with an unpredictable name, created exclusively, renamed over the target.
#include <sys/types.h>

#include <filesystem>
#include <functional>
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
// "a path led outside of the filesystem", ELOOP "a symbolic link on the path was not followed".
std::string beneath_error_text(int code);

// Which directory a handle or path is, whatever name it is reached by.
struct DirIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirIdentity&) const = default;
};

// The account new directories and files are given to.
struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

using Components = std::vector<std::string>;

// The plain names of a relative path ("/" separated; empty and "." names dropped); nothing for
// an absolute path or one with "..".
std::optional<Components> split_beneath(std::string_view relative);
// The names that lead from `root` to `path` (both absolute and lexically normal); nothing when
// `path` is not below `root`. `root` itself gives no names.
std::optional<Components> components_below(const std::filesystem::path& root, const std::filesystem::path& path);

// The names in the open directory `dir` ("." and ".." left out), read before anything in it
// changes. Throws BeneathError.
std::vector<std::string> entry_names(int dir);

// Tests walk one name at a time, as on a kernel without openat2, with false.
void use_openat2_for_test(bool use);

class BeneathDir {
public:
    // Opens `root` as a directory; links in `root` itself are followed, the last name's only with
    // `follow_last`. Throws BeneathError.
    static BeneathDir open(const std::string& root, bool follow_last = true);
    // Opens the directory `path` (absolute) from / one name at a time, where a link is followed
    // only when root or this process's account owns it: another account's link on the way
    // (ELOOP) leads nowhere, whatever it points to. "." and ".." are taken as the kernel takes
    // them. Throws BeneathError.
    static BeneathDir open_along_own_links(const std::filesystem::path& path);
    // The same, with the directories missing at the end of `path` made first: each beneath the
    // last one that exists, no link followed there (mkdir -p with another account's links
    // leading nowhere). Throws BeneathError.
    static BeneathDir make_along_own_links(const std::filesystem::path& path);
    // The directory `components` names, as a handle of its own that gives what it creates to the
    // same account as this one; with `create`, missing directories are made.
    BeneathDir subdir(const Components& components, bool create = false) const;

    // From now on, directories this handle makes and files it writes belong to `owner`, given
    // through their own handles before a file takes its name (needs the right to change owners).
    void give_created_to(FileOwner owner) { owner_ = owner; }
    // When this process may change owners and the directory belongs to another account, what it
    // creates belongs to that account, as if that account had written it.
    void give_created_to_directory_owner();

    // Creates the directories `components` names (each a plain name), beneath the root, with every
    // missing one along the way. Existing directories are kept. Throws BeneathError.
    void create_directories(const Components& components) const;
    // Replaces (or creates) the file `components` names with `contents`. An existing file keeps its
    // permission bits, less set-user-ID, set-group-ID and sticky; a new one gets 0666 less the
    // umask. Throws BeneathError; a zero-length write is "failed to write whole buffer".
    void replace_file(const Components& components, std::string_view contents) const;
    struct FileContents {
        Components components;
        std::string_view contents;
    };
    // Replaces several files as replace_file does each, made durable together: all are written,
    // then synced, then renamed into place, and each folder is synced once, so that a journalling
    // file system commits about twice for the set instead of twice a file. A file named twice
    // ends as the later one. On a failure `*failed` is the index of the file it met; the files
    // not yet renamed are left as they were.
    void replace_files(const std::vector<FileContents>& files, std::size_t* failed = nullptr) const;
    // Creates the file only when nothing (not even a dangling link) has its name: false then, and
    // nothing is written. Its mode is `mode` less the umask. Throws BeneathError; a file left
    // half-written is removed.
    bool create_file(const Components& components, std::string_view contents, mode_t mode = 0666) const;
    // The same with what `source` (open for reading) holds from its current offset on, and mode
    // `mode` (less the umask).
    bool create_file_from(const Components& components, int source, mode_t mode) const;
    // Creates the link itself (`target` is not looked at); false when an entry has its name.
    bool create_link(const Components& components, const std::string& target) const;
    // The whole regular file; nothing when no entry has that name. A link, or anything but a
    // regular file, throws (ELOOP, EINVAL); so does a file above `limit` bytes (EFBIG).
    std::optional<std::string> read_file(const Components& components, std::size_t limit = 64u << 20) const;
    // Removes the entry (a link itself, never what it points to; a directory only when empty,
    // else ENOTEMPTY). False when there was none. Throws BeneathError.
    bool remove(const Components& components) const;
    // The same, a directory with everything in it.
    bool remove_tree(const Components& components) const;
    // Gives this directory and everything below it to `owner`; links are given themselves, and
    // no link is followed. A file with several names is left alone: another of its names may
    // lie outside.
    void give_tree_to(FileOwner owner) const;

    int fd() const { return fd_.get(); }
    DirIdentity identity() const;
    // A path to `name` in this directory, for calls that take only paths: the kernel reaches the
    // directory through this handle (/proc/self/fd), so nothing on the way to it is looked up
    // again. Valid while the handle lives; `name` itself is looked up as the call does.
    std::string path_of(const std::string& name) const;

private:
    explicit BeneathDir(UniqueFd fd, std::optional<FileOwner> owner = std::nullopt)
        : fd_(std::move(fd)), owner_(owner) {}
    // The directory `components` names beneath the root; with `create`, missing ones are made.
    UniqueFd open_directory(const Components& components, bool create) const;
    // Creates the file exclusively and has `fill` write it; false when an entry has its name.
    bool create_new(const Components& components, mode_t mode, const std::function<void(int)>& fill) const;
    // The parent of the last name, open; nothing when a directory on the way is missing.
    std::optional<UniqueFd> open_parent(const Components& components) const;

    UniqueFd fd_;
    std::optional<FileOwner> owner_;
};

// The folder holding `target`, a path strictly below `root` (both absolute and lexically normal),
// reached from `root` without following a link, and the name of `target` in it: for a location
// whose links were resolved and checked, a link swapped in on the way since then is refused.
// Throws BeneathError (EXDEV when `target` is not below `root`).
struct PinnedEntry {
    BeneathDir folder;
    std::string name;
    std::string path() const { return folder.path_of(name); }
};
PinnedEntry pin_below(const std::filesystem::path& root, const std::filesystem::path& target);
// The same from `opened`, the directory `root` named when it was opened and judged: what is acted
// on lies below that very handle.
PinnedEntry pin_below(const BeneathDir& opened, const std::filesystem::path& root, const std::filesystem::path& target);
// The entry `path` (absolute) names, reached as open_along_own_links reaches a folder, its last
// name included: a file or a directory, open for reading (a FIFO does not hold the open). Another
// account's link on the way, the last name too, is ELOOP. Throws BeneathError.
UniqueFd open_entry_along_own_links(const std::filesystem::path& path);

// The folder holding the last name of `path` (absolute) opened with open_along_own_links, and
// that name, itself not looked up: a link there is the entry acted on. EINVAL when the path ends
// in no plain name.
PinnedEntry pin_along_own_links(const std::filesystem::path& path);

}  // namespace velk::platform
