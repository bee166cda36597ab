/*
 * Reads, saves, creates and renames single files by path, turning errno into the text a reply
 * carries. Descriptors sit in a small owner, so an early return still closes them. Reads are
 * bounded by the caller's limit or by kChunkLimit; a save compares a digest, fills a replacement
 * and only then puts it over the target; the creating functions refuse a name that is taken.
 * Nothing is remembered between calls: what links two saves is the digest that one returns and a
 * later one can take as its base_sha256.
 */
#include "daemon/host/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "daemon/host/host_paths.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace velk::host {

namespace {

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, the second time perhaps after it was given to another file. A negative value means
// nothing is held. The destructor drops the result of its close, so a writer that has to report it
// calls close() first.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now; the errno of a failed close, else 0.
    int close() {
        int rc = fd_ >= 0 ? ::close(fd_) : 0;
        // Cleared even after a failed close, so the destructor does not close a number that may be
        // in use again.
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// O_NOFOLLOW concerns the last component only; links among the folders before it are still
// followed.
int open_flags(bool no_follow) { return O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0); }

// Writes all of `data`; 0, or the errno of the failed write (EIO for a write that took nothing).
int write_all(int fd, std::string_view data, bool* zero_write = nullptr) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this exit a write that takes nothing would repeat forever. The flag lets the
        // caller tell this case from an EIO reported by the system.
        if (n == 0) {
            if (zero_write) *zero_write = true;
            return EIO;
        }
        // A write may take only a part: if 4 of 10 bytes went out, the next round offers the other
        // 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

void DirCloser::operator()(void* dir) const {
    if (dir) ::closedir(static_cast<DIR*>(dir));
}

std::string too_large_text(std::string_view what, std::uint64_t size, std::uint64_t limit) {
    return std::string(what) + " too large (" + std::to_string(size) + " bytes; max " + std::to_string(limit) + ")";
}

WholeFile read_whole_file(const fs::path& path, std::uint64_t limit, bool no_follow) {
    WholeFile out;
    struct stat st {};
    // stat follows links whatever no_follow says, so a link to a regular file passes here and it
    // is the open below that refuses it. A FIFO is turned away here, before an open that would
    // wait for a writer.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = "not a regular file";
        return out;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        out.error = too_large_text("file", static_cast<std::uint64_t>(st.st_size), limit);
        return out;
    }
    Fd fd(::open(path.c_str(), open_flags(no_follow)));
    if (!fd) {
        out.error = "read failed: " + os_error_text(errno);
        return out;
    }
    // One byte more than the reported size leaves room for the read that finds the end: 10000
    // bytes get a buffer of 10001 and it never grows. A reported size of 0 starts at 4097. The
    // limit must be below UINT64_MAX, or limit + 1 wraps to 0.
    out.data.resize(
        static_cast<std::size_t>(std::min<std::uint64_t>(limit + 1, std::max<std::uint64_t>(st.st_size, 4096) + 1)));
    std::size_t got = 0;
    while (true) {
        // A full buffer either shows that the limit was passed or doubles, up to limit + 1. With a
        // limit of 10000 and a reported size of 0 it goes 4097, 8194, 10001.
        if (got == out.data.size()) {
            if (got > limit) break;
            out.data.resize(std::min<std::size_t>(limit + 1, out.data.size() * 2));
        }
        ssize_t n = ::read(fd.get(), out.data.data() + got, out.data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = "read failed: " + os_error_text(errno);
            out.data.clear();
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // At most limit + 1 bytes were read, so the size in this message shows that the limit was
    // passed, not how long the file is.
    if (got > limit) {
        out.error = too_large_text("file", got, limit);
        out.data.clear();
        return out;
    }
    out.data.resize(got);
    return out;
}

Chunk read_chunk(const fs::path& path, std::uint64_t offset, std::uint32_t len, bool no_follow) {
    Chunk out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = "not a regular file";
        return out;
    }
    out.total_size = static_cast<std::uint64_t>(st.st_size);
    Fd fd(::open(path.c_str(), open_flags(no_follow)));
    if (!fd) {
        out.error = "open failed: " + os_error_text(errno);
        return out;
    }
    // Past the end is the end, also where lseek refuses the offset (beyond what off_t or the
    // file system can hold). The size is not asked first: files of /proc say 0 and have bytes.
    const bool seekable = offset <= static_cast<std::uint64_t>(INT64_MAX);
    // The flag is tested before the call, so an offset above INT64_MAX is not cast to off_t.
    if (!seekable || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        if (!seekable || offset >= out.total_size) {
            out.eof = true;
            return out;
        }
        out.error = "seek failed: " + os_error_text(errno);
        return out;
    }
    // A request for 20000000 bytes yields at most 8388608; the rest takes another request, at the
    // offset plus the bytes received.
    out.data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(len, kChunkLimit)));
    std::size_t got = 0;
    // One read may return less than asked, so this goes on until the chunk is full or a read finds
    // the end.
    while (got < out.data.size()) {
        ssize_t n = ::read(fd.get(), out.data.data() + got, out.data.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = "read failed: " + os_error_text(errno);
            out.data.clear();
            return out;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.data.resize(got);
    std::uint64_t end = offset + got < offset ? UINT64_MAX : offset + got;
    // With a total of 10000, offset 8000 and 4000 bytes asked, 2000 arrive, the end is 10000 and
    // eof is set. Had only 1000 been asked, the end would be 9000 and eof stays false.
    out.eof = end >= out.total_size;
    return out;
}

SaveOutcome save_text_file(const fs::path& target, std::string_view content,
                           const std::optional<std::string>& base_sha256) {
    SaveOutcome out;
    auto fail = [&](std::string message) {
        out.kind = SaveOutcome::Kind::error;
        out.message = std::move(message);
        return out;
    };
    // Without a base digest the save is unconditional. With one, a missing file is a conflict with
    // an empty sha256, not a reason to create it.
    if (base_sha256) {
        Fd fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (errno != ENOENT) return fail("failed to read existing file: " + os_error_text(errno));
            out.kind = SaveOutcome::Kind::conflict;
            return out;
        }
        // Hashed in pieces of 64 KiB, so the existing file is not held in memory, however large it
        // is.
        Sha256 digest;
        std::vector<char> buf(64 * 1024);
        while (true) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("failed to read existing file: " + os_error_text(errno));
            }
            if (n == 0) break;
            digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        }
        std::string current = digest.finish_hex();
        if (current != *base_sha256) {
            out.kind = SaveOutcome::Kind::conflict;
            out.sha256 = std::move(current);
            return out;
        }
    }
    // Keep the permission bits of the file being replaced (an executable script stays executable).
    mode_t mode = 0666;
    struct stat st {};
    // lstat looks at the entry itself: a link at the target leaves the default mode, not that of
    // the file it points to.
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    // Written where a crash leaves nothing beside the user's file: unnamed until it takes its place.
    std::optional<FileReplacement> next;
    // The two try blocks share the optional, which keeps the replacement alive from one to the
    // next; they are separate so that the message names the step that failed.
    try {
        next.emplace(target, mode, "." + Uuid::new_v4().to_string() + ".tmp",
                     mode == 0666 ? FileReplacement::Mode::masked : FileReplacement::Mode::exact);
        next->write(content);
    } catch (const std::system_error& e) {
        return fail("failed to write temp file: " + os_error_text(e.code().value()));
    }
    try {
        next->put_in_place(true);
    } catch (const std::system_error& e) {
        return fail("failed to rename temp file: " + os_error_text(e.code().value()));
    }
    // The digest of what was just written, which the client can send as the base of its next save.
    out.sha256 = sha256_hex(content);
    return out;
}

std::optional<std::string> create_empty_file(const fs::path& path) {
    // O_EXCL makes the test for the name and the creation one step, and a dangling link counts as
    // taken too. The umask reduces 0666.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return std::string(kAlreadyExists);
        return "failed to create file: " + os_error_text(errno);
    }
    return std::nullopt;
}

std::optional<std::string> create_one_directory(const fs::path& path) {
    // Makes one level only: a missing parent is an error, not created.
    if (::mkdir(path.c_str(), 0777) != 0) {
        if (errno == EEXIST) return std::string(kAlreadyExists);
        return "failed to create directory: " + os_error_text(errno);
    }
    return std::nullopt;
}

std::optional<std::string> write_new_file(const fs::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return std::string(kAlreadyExists);
        return "failed to create file: " + os_error_text(errno);
    }
    bool zero = false;
    int err = write_all(fd.get(), data, &zero);
    // Some file systems report a failed write only at close, so success waits for it. After a
    // failed write the close is left to the destructor. Removing the path on error is right
    // because O_EXCL proved that this call created it.
    if (!err) err = fd.close();
    if (err) {
        ::unlink(path.c_str());
        return "failed to write file: " + (zero ? std::string("failed to write whole buffer") : os_error_text(err));
    }
    return std::nullopt;
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
    if (errno == EEXIST) return std::string(kAlreadyExists);
    // EINVAL also comes from moving a directory into itself; the plain rename below then fails
    // with it again, so that case still ends as an error.
    if (errno != EINVAL && errno != ENOSYS) return os_error_text(errno);
    // A file system without no-replace renames: the caller's existence test has to do.
    if (::rename(from.c_str(), to.c_str()) == 0) return std::nullopt;
    return os_error_text(errno);
}

Resolved<fs::path> canonical_path(const fs::path& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return Resolved<fs::path>::fail(os_error_text(errno));
    return Resolved<fs::path>{fs::path(real.get()), {}};
}

// Comparing components and not characters keeps "/srv/ab" out of "/srv/a", though the text begins
// the same.
bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

std::string mime_type_for_path(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    // A leading dot marks a hidden name, not an extension: ".png" gets the default type, while
    // "a.b.PNG" is looked up as "png".
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<const char*, const char*> kTypes[] = {
        {"png", "image/png"},        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},  {"gif", "image/gif"},
        {"webp", "image/webp"},      {"bmp", "image/bmp"},   {"ico", "image/x-icon"}, {"svg", "image/svg+xml"},
        {"avif", "image/avif"},      {"mp3", "audio/mpeg"},  {"wav", "audio/wav"},    {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},        {"m4a", "audio/aac"},   {"aac", "audio/aac"},    {"flac", "audio/flac"},
        {"opus", "audio/opus"},      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},    {"mov", "video/quicktime"},
        {"mkv", "video/x-matroska"}, {"webm", "video/webm"}, {"ogv", "video/ogg"},    {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

}  // namespace velk::host
