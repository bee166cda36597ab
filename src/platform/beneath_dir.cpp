/*
 * Opens, creates, replaces and removes entries below a directory that is held open, so that
 * neither a link nor ".." on the way can lead the work elsewhere. Paths first become lists of
 * plain names; open_directory resolves such a list to a descriptor, and the other operations then
 * act on the last name relative to its parent's descriptor. A second way in walks an absolute path
 * from / and follows links of root or of this account alone. Failures are thrown as BeneathError
 * with an errno code, while a missing or already existing entry is often an ordinary return value.
 */
#include "platform/beneath_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <set>
#include <utility>

#include "util/file_names.hpp"
#include "util/hex.hpp"
#include "util/random.hpp"

namespace velk::platform {

namespace {

[[noreturn]] void fail(int code) { throw BeneathError(code, beneath_error_text(code)); }

bool plain_name(std::string_view name) {
    // A NUL is refused because the system calls take C strings: "a\0b" would pass as one name here
    // and open "a" there.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// Kernels before 5.6 have no openat2; the walk below gives the same guarantee one name at a time.
std::atomic<bool> g_openat2_missing{false};

int openat2_beneath(int dir, const std::string& path) {
    open_how how{};
    // Returns -1 with errno set on failure. A link anywhere in the path, the last name included,
    // fails with ELOOP, and a way out of `dir` with EXDEV.
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
}

UniqueFd open_dir_nofollow(int dir, const char* name) {
    return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One plain name below `dir`, never through a link; one it makes goes to `owner`.
UniqueFd open_child_dir(int dir, const std::string& name, bool create, const std::optional<FileOwner>& owner) {
    if (!plain_name(name)) fail(EXDEV);
    bool made = false;
    if (create) {
        made = ::mkdirat(dir, name.c_str(), 0777) == 0;
        // An entry that is already there is no error yet; the checks below decide whether it is a
        // directory that can be used.
        if (!made && errno != EEXIST) fail(errno);
    }
    struct stat st {};
    // This look serves to give a link and a plain file different errors. The open after it refuses
    // links by itself, so an entry exchanged in between is still not followed.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    if (S_ISLNK(st.st_mode)) fail(ELOOP);
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
    UniqueFd fd = open_dir_nofollow(dir, name.c_str());
    if (!fd) fail(errno);
    // A directory that existed before keeps its owner, even when `create` was asked for.
    if (made && owner && ::fchown(fd.get(), owner->uid, owner->gid) != 0) fail(errno);
    return fd;
}

void write_all(int fd, std::string_view contents) {
    const char* p = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        // A write may take only part of the buffer, so the loop moves on by what was taken and
        // tries again after a signal.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) throw BeneathError(EIO, "failed to write whole buffer");
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string temp_name(const std::string& name) {
    // The random part keeps writers of the same file apart. Should two names still meet, the
    // O_EXCL open in replace_files fails instead of writing into the other file.
    std::uint8_t bytes[8];
    fill_random(bytes);
    return fitted_file_name(".", name,
                            ".tmp-" + hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
}

// Removes `name` from `dir` (with `tree`, a directory with everything in it); false when it was
// not there.
bool remove_entry(int dir, const std::string& name, bool tree) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        if (tree) {
            UniqueFd child = open_dir_nofollow(dir, name.c_str());
            if (!child) fail(errno);
            // entry_names returns the full list before the first removal, so deleting does not
            // disturb a listing in progress. An inner entry that vanished meanwhile returns false,
            // which is ignored here.
            for (const auto& inner : entry_names(child.get())) remove_entry(child.get(), inner, true);
        }
        if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOENT) return false;
            // A directory that is not empty may be reported as EEXIST or ENOTEMPTY; callers see
            // only the latter. Without `tree` this is the answer for a directory that still has
            // entries.
            fail(errno == EEXIST ? ENOTEMPTY : errno);
        }
        return true;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        fail(errno);
    }
    return true;
}

void give_entries(int dir, FileOwner owner) {
    for (const auto& name : entry_names(dir)) {
        // A handle on the entry itself (a link stays a link), so what is given is what was looked at.
        UniqueFd entry(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) {
            // The entry went away after the names were listed, so there is nothing left to give.
            if (errno == ENOENT) continue;
            fail(errno);
        }
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) fail(errno);
        if (S_ISDIR(st.st_mode)) {
            // An O_PATH handle can neither be listed nor passed to fchown, so a directory needs a
            // descriptor opened for reading.
            UniqueFd child = open_dir_nofollow(dir, name.c_str());
            if (!child) fail(errno);
            if (::fchown(child.get(), owner.uid, owner.gid) != 0) fail(errno);
            give_entries(child.get(), owner);
            continue;
        }
        // A file with a second name may also be reachable from outside this tree, and a change of
        // owner would apply there too. With st_nlink 2 it therefore keeps its owner; a symbolic
        // link is given regardless of its count.
        if (!S_ISLNK(st.st_mode) && st.st_nlink > 1) continue;
        if (::fchownat(entry.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    }
}

}  // namespace

std::vector<std::string> entry_names(int dir) {
    // closedir closes the descriptor it was given, so the listing gets a copy and `dir` stays the
    // caller's. The copy shares its read position with the original, hence the rewind before
    // reading.
    int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail(errno);
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        int err = errno;
        ::close(copy);
        fail(err);
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared first and saved before closedir.
    errno = 0;
    while (dirent* e = ::readdir(listing)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    int err = errno;
    ::closedir(listing);
    if (err) fail(err);
    return names;
}

// The switch holds for the whole process. Turning openat2 on only allows another attempt:
// open_directory turns it off again when the kernel refuses the call.
void use_openat2_for_test(bool use) { g_openat2_missing.store(!use, std::memory_order_relaxed); }

std::string beneath_error_text(int code) {
    if (code == EXDEV) return "a path led outside of the filesystem";
    if (code == ELOOP) return "a symbolic link on the path was not followed";
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// "a//./b/" gives {a, b}, while "/a" and "a/../b" give none. "" and "." give an empty list, which
// stands for the directory itself and is not a failure.
std::optional<Components> split_beneath(std::string_view relative) {
    if (!relative.empty() && relative.front() == '/') return std::nullopt;
    Components out;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        auto part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
        out.emplace_back(part);
    }
    return out;
}

// Compares whole names as text, without looking at the disk: below /srv/a, the path /srv/a/x/y
// gives {x, y}, but /srv/ab gives none. A path equal to the root gives an empty list, and a "." or
// ".." after the root gives none.
std::optional<Components> components_below(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator of the root
        if (p == path.end() || *r != *p) return std::nullopt;
    }
    Components out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!plain_name(p->native())) return std::nullopt;
        out.push_back(p->native());
    }
    return out;
}

BeneathDir BeneathDir::open(const std::string& root, bool follow_last) {
    // O_NOFOLLOW covers the last name only; links earlier in `root` are followed by the kernel as
    // usual.
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_last ? 0 : O_NOFOLLOW)));
    if (!fd) fail(errno);
    return BeneathDir(std::move(fd));
}

DirIdentity BeneathDir::identity() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) fail(errno);
    return DirIdentity{st.st_dev, st.st_ino};
}

namespace {

// The entry `path` names, reached from / one name at a time, following a link only when root or
// this process's account owns it; the last name is a directory unless `any_last`. Opened for
// reading (without blocking, so that a FIFO cannot hold the open).
UniqueFd open_along_own_links_from_root(const std::filesystem::path& path, bool any_last) {
    constexpr int kMaxLinks = 40;  // as the kernel allows
    if (!path.is_absolute()) fail(EINVAL);
    auto from_root = [] {
        UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) fail(errno);
        return fd;
    };
    UniqueFd cur = from_root();
    std::deque<std::string> todo;
    // The names still to walk. A link's target is put in front of them, so the walk is one loop
    // whatever the nesting of links.
    for (const auto& part : path.relative_path()) todo.push_back(part.native());
    const uid_t self = ::geteuid();
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        // ".." is not handled here: the kernel resolves it from the directory in hand, so after a
        // link it means the parent of where the link led, and at / it stays there.
        if (name.empty() || name == ".") continue;
        if (name.find('\0') != std::string::npos) fail(EINVAL);
        // The link itself, held, so that what is read is what was judged.
        UniqueFd entry(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!entry) fail(errno);
        struct stat st {};
        if (::fstat(entry.get(), &st) != 0) fail(errno);
        if (S_ISLNK(st.st_mode)) {
            // The count runs over the whole walk, so links that point at each other end in ELOOP
            // instead of looping forever.
            if ((st.st_uid != 0 && st.st_uid != self) || ++links > kMaxLinks) fail(ELOOP);
            std::string target(PATH_MAX, '\0');
            // The empty name makes readlinkat read the link held by the handle, not whatever bears
            // its name by now.
            ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
            if (n < 0) fail(errno);
            target.resize(static_cast<std::size_t>(n));
            std::filesystem::path to(target);
            std::vector<std::string> parts;
            for (const auto& part : to.relative_path()) parts.push_back(part.native());
            // For /a/l/c where l points to x/y, the queue goes from {c} to {x, y, c}. A relative
            // target continues from the folder that holds the link; an absolute one starts again
            // from /.
            todo.insert(todo.begin(), parts.begin(), parts.end());
            if (to.is_absolute()) cur = from_root();
            continue;
        }
        // Empty names and "." left over, as from a trailing slash, do not count as further steps.
        const bool last =
            std::all_of(todo.begin(), todo.end(), [](const std::string& n) { return n.empty() || n == "."; });
        if (!S_ISDIR(st.st_mode)) {
            if (!any_last || !last) fail(ENOTDIR);
            // The very file that was judged, opened through its own handle.
            UniqueFd file(::open(("/proc/self/fd/" + std::to_string(entry.get())).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!file) fail(errno);
            return file;
        }
        // The very directory that was judged, opened for reading through its own handle.
        UniqueFd next(::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!next) fail(errno);
        cur = std::move(next);
    }
    return cur;
}

}  // namespace

BeneathDir BeneathDir::open_along_own_links(const std::filesystem::path& path) {
    return BeneathDir(open_along_own_links_from_root(path, false));
}

BeneathDir BeneathDir::make_along_own_links(const std::filesystem::path& path) {
    if (!path.is_absolute()) fail(EINVAL);
    // ".." is taken out as text, before any link is looked at: /a/l/../b becomes /a/b wherever l
    // leads.
    std::string text = path.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Where the way ends, looked up only to learn which names are missing: what exists is then
    // opened from / as the kernel judges it, link by link, and the rest made beneath it.
    std::filesystem::path existing(text);
    // With only /srv present, /srv/a/b ends with `existing` /srv and `missing` {a, b}. lstat
    // counts a dangling link as existing, so nothing is made in its place and the open below
    // fails. Errors other than ENOENT end the loop too and are left for that open to report.
    Components missing;
    for (struct stat st{}; existing.has_relative_path() && ::lstat(existing.c_str(), &st) != 0 && errno == ENOENT;
         existing = existing.parent_path())
        missing.insert(missing.begin(), existing.filename().native());
    auto dir = open_along_own_links(existing);
    if (missing.empty()) return dir;
    // A directory that someone else made under one of these names meanwhile is accepted; a link is
    // refused.
    return dir.subdir(missing, true);
}

UniqueFd open_entry_along_own_links(const std::filesystem::path& path) {
    return open_along_own_links_from_root(path, true);
}

BeneathDir BeneathDir::subdir(const Components& components, bool create) const {
    // The owner setting goes along, so what is created through the subdirectory is given to the
    // same account.
    return BeneathDir(open_directory(components, create), owner_);
}

void BeneathDir::give_created_to_directory_owner() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) fail(errno);
    // Only root can give files away, and root's own directories need no change, so in both other
    // cases owner_ is left as it was. A root process on a directory of uid 1000 gives later
    // creations to that uid and the directory's group.
    if (::geteuid() == 0 && st.st_uid != 0) owner_ = FileOwner{st.st_uid, st.st_gid};
}

UniqueFd BeneathDir::open_directory(const Components& components, bool create) const {
    if (components.empty()) {
        // An empty list means this directory. The caller gets a copy it may close without
        // affecting fd_.
        UniqueFd self(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
        if (!self) fail(errno);
        return self;
    }
    // Checked before either way is taken: joined for openat2, a component such as "a/b" would
    // silently turn into two names.
    for (const auto& c : components)
        if (!plain_name(c)) fail(EXDEV);
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        std::string joined;
        for (const auto& c : components) joined += (joined.empty() ? "" : "/") + c;
        UniqueFd fd(openat2_beneath(fd_.get(), joined));
        if (fd) return fd;
        int err = errno;
        // These two mean that the call itself is unavailable, so later calls go straight to the
        // walk. ENOENT with `create` and EAGAIN, the kernel's answer when it could not rule out a
        // race, use the walk for this call only.
        if (err == ENOSYS || err == EPERM)
            g_openat2_missing.store(true, std::memory_order_relaxed);
        else if (!(create && err == ENOENT) && err != EAGAIN)
            fail(err);
    }
    UniqueFd cur = open_directory({}, false);
    // Each name is opened relative to the directory before it. When a later name fails, the
    // directories made so far remain.
    for (const auto& c : components) cur = open_child_dir(cur.get(), c, create, owner_);
    return cur;
}

void BeneathDir::create_directories(const Components& components) const { open_directory(components, true); }

namespace {

// A file's new contents beside it under a temporary name, written but neither synced nor in place.
struct StagedFile {
    // Held from staging to rename, so the file lands in the directory that was examined even if
    // that directory is moved meanwhile.
    UniqueFd parent;
    std::string name;
    // Emptied once the rename is done; the cleanup removes only the names still set.
    std::string temp;
    UniqueFd file;
};

}  // namespace

void BeneathDir::replace_file(const Components& components, std::string_view contents) const {
    replace_files({{components, contents}});
}

void BeneathDir::replace_files(const std::vector<FileContents>& files, std::size_t* failed) const {
    // Works in three passes over all files: stage, sync, rename. A failure in the first two leaves
    // every destination as it was. If the third of five renames fails, the first two files are
    // new, the other three are old, and `*failed` is 2.
    std::vector<StagedFile> staged;
    staged.reserve(files.size());
    std::size_t at = 0;
    auto stage = [&](const FileContents& f) {
        const auto& components = f.components;
        if (components.empty()) fail(EISDIR);
        const std::string& name = components.back();
        if (!plain_name(name)) fail(EXDEV);
        // The parent directory must exist already; it is not made here.
        StagedFile s{open_directory({components.begin(), components.end() - 1}, false), name, {}, {}};
        mode_t mode = 0666;
        bool keep_mode = false;
        struct stat st {};
        if (::fstatat(s.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) fail(ELOOP);
            if (S_ISDIR(st.st_mode)) fail(EISDIR);
            if (!S_ISREG(st.st_mode)) throw BeneathError(EINVAL, "destination is not a regular file");
            // Never a set-ID file of the daemon's own account in another account's directory.
            mode = st.st_mode & 0777;
            // The umask cuts the mode given to openat, so an existing file's bits are set again
            // with fchmod. A new file starts from 0666 and keeps what the umask leaves.
            keep_mode = true;
        } else if (errno != ENOENT) {
            fail(errno);
        }
        s.temp = temp_name(name);
        s.file = UniqueFd(
            ::openat(s.parent.get(), s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!s.file) fail(errno);
        // Recorded before anything is written, so that a failed write still finds the temporary
        // name in the cleanup.
        staged.push_back(std::move(s));
        const int fd = staged.back().file.get();
        try {
            // Owner first: a change of owner may clear mode bits the file is to keep.
            if (owner_ && ::fchown(fd, owner_->uid, owner_->gid) != 0) fail(errno);
            if (keep_mode && ::fchmod(fd, mode) != 0) fail(errno);
            write_all(fd, f.contents);
        } catch (const BeneathError& e) {
            // The true flag marks failures that come after the file was created, unlike those of
            // looking up the path.
            throw BeneathError(e.code(), e.message(), true);
        }
        // Its write-back starts now, so that the syncs below find every file's data under way
        // and the first one's journal commit carries them all.
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    };
    try {
        for (; at < files.size(); ++at) stage(files[at]);
        try {
            for (at = 0; at < staged.size(); ++at) {
                // The data must be on disk before the rename, or a crash could leave the final
                // name with incomplete contents.
                if (::fsync(staged[at].file.get()) != 0) fail(errno);
                // The descriptor is released first so that it is not closed a second time. The
                // result counts because a file system may report a write error only at close.
                if (::close(staged[at].file.release()) != 0) fail(errno);
            }
            for (at = 0; at < staged.size(); ++at) {
                auto& s = staged[at];
                if (::renameat(s.parent.get(), s.temp.c_str(), s.parent.get(), s.name.c_str()) != 0) fail(errno);
                s.temp.clear();
            }
        } catch (const BeneathError& e) {
            throw BeneathError(e.code(), e.message(), true);
        }
    } catch (const BeneathError&) {
        if (failed) *failed = at;
        for (const auto& s : staged)
            if (!s.temp.empty()) ::unlinkat(s.parent.get(), s.temp.c_str(), 0);
        throw;
    }
    // The new contents are in place; a failed folder sync only weakens durability.
    std::set<std::pair<dev_t, ino_t>> synced;
    for (const auto& s : staged) {
        struct stat st {};
        // Several files in one folder need one sync of it, recognised by device and inode. If
        // fstat fails, the folder is synced anyway.
        if (::fstat(s.parent.get(), &st) == 0 && !synced.emplace(st.st_dev, st.st_ino).second) continue;
        ::fsync(s.parent.get());
    }
}

// Unlike replace_files, this writes under the final name, so others can see the file while `fill`
// runs. `fill` must leave the descriptor open and report failure as BeneathError, on which the new
// file is removed again.
bool BeneathDir::create_new(const Components& components, mode_t mode, const std::function<void(int)>& fill) const {
    if (components.empty()) fail(EISDIR);
    const std::string& name = components.back();
    if (!plain_name(name)) fail(EXDEV);
    UniqueFd parent = open_directory({components.begin(), components.end() - 1}, false);
    // O_EXCL refuses any entry of that name, a dangling link included.
    UniqueFd file(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
        if (errno == EEXIST) return false;
        fail(errno);
    }
    try {
        if (owner_ && ::fchown(file.get(), owner_->uid, owner_->gid) != 0) fail(errno);
        fill(file.get());
        int fd = file.release();
        if (::close(fd) != 0) fail(errno);
    } catch (const BeneathError& e) {
        ::unlinkat(parent.get(), name.c_str(), 0);
        throw BeneathError(e.code(), e.message(), true);
    }
    return true;
}

bool BeneathDir::create_file(const Components& components, std::string_view contents, mode_t mode) const {
    // Set-ID and sticky bits are dropped from `mode`, and the umask applies to the rest.
    return create_new(components, mode & 0777, [&](int fd) { write_all(fd, contents); });
}

bool BeneathDir::create_file_from(const Components& components, int source, mode_t mode) const {
    // Copies from the current position of `source` to its end; the descriptor is neither rewound
    // nor closed.
    return create_new(components, mode & 0777, [&](int fd) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(source, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            if (n == 0) return;
            write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
    });
}

bool BeneathDir::create_link(const Components& components, const std::string& target) const {
    if (components.empty()) fail(EEXIST);
    const std::string& name = components.back();
    if (!plain_name(name)) fail(EXDEV);
    UniqueFd parent = open_directory({components.begin(), components.end() - 1}, false);
    // `target` is stored as given and may point anywhere; only the place of the link itself is
    // confined.
    if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) {
        if (errno == EEXIST) return false;
        fail(errno);
    }
    if (owner_) {
        // Through a handle on the link itself: the name may have been replaced meanwhile.
        UniqueFd link(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!link || ::fstat(link.get(), &st) != 0) fail(errno);
        if (!S_ISLNK(st.st_mode)) fail(EEXIST);
        if (::fchownat(link.get(), "", owner_->uid, owner_->gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) fail(errno);
    }
    return true;
}

std::optional<std::string> BeneathDir::read_file(const Components& components, std::size_t limit) const {
    if (components.empty()) fail(EISDIR);
    const std::string& name = components.back();
    auto parent = open_parent(components);
    if (!parent) return std::nullopt;
    // Non-blocking, so that a FIFO planted under the name cannot hold the open.
    UniqueFd file(::openat(parent->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail(errno);
    if (!S_ISREG(st.st_mode)) throw BeneathError(EINVAL, "not a regular file");
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        // Counted from what was read, since a file can grow after a look at its size. A file of
        // exactly `limit` bytes is still returned; one byte more is EFBIG.
        if (out.size() > limit) fail(EFBIG);
    }
    return out;
}

std::optional<UniqueFd> BeneathDir::open_parent(const Components& components) const {
    // An empty list names the directory itself, which cannot be removed through its own
    // descriptor.
    if (components.empty()) fail(EBUSY);
    if (!plain_name(components.back())) fail(EXDEV);
    try {
        return open_directory({components.begin(), components.end() - 1}, false);
    } catch (const BeneathError& e) {
        // Only a missing folder counts as an absent entry; a link or a plain file on the way is
        // still thrown.
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
}

bool BeneathDir::remove(const Components& components) const {
    auto parent = open_parent(components);
    return parent && remove_entry(parent->get(), components.back(), false);
}

bool BeneathDir::remove_tree(const Components& components) const {
    auto parent = open_parent(components);
    // Entries go one by one, so a failure partway leaves the rest of the tree in place.
    return parent && remove_entry(parent->get(), components.back(), true);
}

std::string BeneathDir::path_of(const std::string& name) const {
    // With descriptor 7 and the name "a" this is /proc/self/fd/7/a. It holds only within this
    // process and while this object keeps the descriptor open; `name` is not checked.
    return "/proc/self/fd/" + std::to_string(fd_.get()) + (name.empty() ? "" : "/" + name);
}

void BeneathDir::give_tree_to(FileOwner owner) const {
    if (::fchown(fd_.get(), owner.uid, owner.gid) != 0) fail(errno);
    give_entries(fd_.get(), owner);
}

PinnedEntry pin_below(const std::filesystem::path& root, const std::filesystem::path& target) {
    return pin_below(BeneathDir::open(root), root, target);
}

PinnedEntry pin_below(const BeneathDir& opened, const std::filesystem::path& root,
                      const std::filesystem::path& target) {
    // `root` serves only to compare names, so `opened` must be that same directory. For /srv and
    // /srv/a/f this opens a below it and pins the name f; the entry f itself is not looked up.
    auto names = components_below(root, target.parent_path());
    if (!names || !target.has_filename()) fail(EXDEV);
    return PinnedEntry{opened.subdir(*names), target.filename().string()};
}

PinnedEntry pin_along_own_links(const std::filesystem::path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // With the slashes left on, filename() of "/a/b/" would be empty; trimmed, it is b. The last
    // entry is neither followed nor required to exist, while "/" has no name to pin and fails with
    // EINVAL.
    const std::filesystem::path trimmed(text);
    const std::string name = trimmed.filename().native();
    if (!plain_name(name)) fail(EINVAL);
    return PinnedEntry{BeneathDir::open_along_own_links(trimmed.parent_path()), name};
}

}  // namespace velk::platform
