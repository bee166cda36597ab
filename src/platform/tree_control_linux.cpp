/*
 * Judges the root path itself, then goes through what lies beneath it with an explicit stack of
 * folders, stopping at the first entry that settles the answer. run() seeds the stack, list()
 * reads one folder and passes its names to judge(), and judge() pushes the folders it meets, those
 * reached through links included. The stack, the entry count and the set of visited folders live
 * in the Walker, which therefore serves a single run. Both helpers return false once found() has
 * stored an answer.
 */
#include "platform/tree_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "platform/account_rights.hpp"
#include "platform/entry_writers.hpp"

namespace velk::platform {

namespace {

std::string joined(const std::string& dir, const char* name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

class Walker {
public:
    Walker(std::filesystem::path root, uid_t runs_as, const TreeWalk& walk)
        : root_(std::move(root)), runs_as_(runs_as), walk_(walk), trusted_{0, runs_as} {}

    TreeControl run() {
        if (auto other = controlled_beside(root_, runs_as_)) return found(other->entry, other->who);
        struct stat st {};
        if (::stat(root_.c_str(), &st) != 0) return result_;
        if (S_ISDIR(st.st_mode)) pending_.push_back(root_.string());
        while (!pending_.empty()) {
            // Moved out before list() runs, since judge() pushes onto the same vector and may move
            // its storage.
            const std::string dir = std::move(pending_.back());
            pending_.pop_back();
            if (!list(dir)) break;
        }
        return result_;
    }

private:
    TreeControl found(const std::filesystem::path& entry, std::string who,
                      TreeControl::Kind kind = TreeControl::Kind::other) {
        result_ = TreeControl{kind, entry, std::move(who)};
        return result_;
    }

    // False once the walk has its answer.
    bool list(const std::string& dir) {
        // Links are followed here: a pending path may be a link to a folder, and it is the target
        // that gets listed.
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return true;  // gone meanwhile: nothing of it is read
            found(dir, std::strerror(errno), TreeControl::Kind::unreadable);
            return false;
        }
        std::unique_ptr<DIR, DirCloser> handle(::fdopendir(fd));
        if (!handle) {
            ::close(fd);
            found(dir, std::strerror(errno), TreeControl::Kind::unreadable);
            return false;
        }
        struct stat self {};
        // Device and inode name a folder whatever path led to it, so a link back to a parent ends
        // here instead of looping.
        if (::fstat(fd, &self) != 0 || !walked_.emplace(self.st_dev, self.st_ino).second) return true;
        for (;;) {
            // readdir returns null both at the end and on failure; only an errno cleared before
            // the call tells the two apart after the loop.
            errno = 0;
            const dirent* entry = ::readdir(handle.get());
            if (!entry) break;
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                found(joined(dir, entry->d_name), std::strerror(errno), TreeControl::Kind::unreadable);
                return false;
            }
            if (!judge(joined(dir, entry->d_name), st)) return false;
        }
        if (errno != 0) {
            found(dir, std::strerror(errno), TreeControl::Kind::unreadable);
            return false;
        }
        return true;
    }

    bool judge(const std::string& path, const struct stat& st) {
        // With a limit of 3 the fourth entry makes the count 4 and ends the walk before it is
        // judged.
        if (++count_ > walk_.limit) {
            found(root_, {}, TreeControl::Kind::too_many);
            return false;
        }
        if (auto who = other_writer(path, st, trusted_)) {
            found(path, *who);
            return false;
        }
        // A link is reported before its target is judged, so the callback may see an entry of a
        // walk that still ends as `other`.
        if (walk_.seen) walk_.seen(path, st);
        if (S_ISDIR(st.st_mode)) pending_.push_back(path);
        if (!S_ISLNK(st.st_mode)) return true;
        // What the link leads to is read through it: the way there is judged as a path, and a
        // folder there is walked too.
        if (auto other = controlled_beside(path, runs_as_)) {
            found(other->entry, other->who);
            return false;
        }
        struct stat target {};
        if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) pending_.push_back(path);
        return true;
    }

    const std::filesystem::path root_;
    const uid_t runs_as_;
    const TreeWalk& walk_;
    const std::vector<uid_t> trusted_;
    std::size_t count_ = 0;
    std::set<std::pair<dev_t, ino_t>> walked_;
    std::vector<std::string> pending_;
    TreeControl result_;
};

}  // namespace

TreeControl control_of_tree(const std::filesystem::path& root, uid_t runs_as, const TreeWalk& walk) {
    return Walker(root, runs_as, walk).run();
}

}  // namespace velk::platform
