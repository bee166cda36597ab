/*
 * Chunks of one file are written at their offsets into a partial file; the call marked `last`
 * flushes it, hashes the whole of it and renames it into place. A build date, if given, then goes
 * into a sidecar, and other regular files in the directory are cleared out. Nothing but the
 * partial file carries over between calls, so a caller begins at offset 0 and sets `last` on the
 * final chunk.
 */
#include "daemon/update/stage_artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "util/sha256.hpp"
#include "wire/json/writer.hpp"

namespace velk::update {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

std::string quoted(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// write() may take fewer bytes than offered, so the view shrinks by what was taken: of 10 bytes
// with 6 written, the next round offers the other 4. A return of 0 counts as a failure, since
// retrying it could loop forever.
void write_all(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("write " + path + " failed: " + (n < 0 ? errno_text() : std::string("wrote nothing")));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

StageResult stage_artifact_file(const fs::path& dir, const std::string& filename, const std::string& build_date,
                                std::uint64_t offset, std::string_view data, bool last,
                                const std::string& expected_sha256) {
    if (filename.empty()) throw Error("empty filename");
    // Without a separator of either kind the name stays a single component, so both paths built
    // from it lie directly in `dir`.
    if (filename.find('/') != std::string::npos || filename.find('\\') != std::string::npos) {
        throw Error("filename " + quoted(filename) + " contains a path separator - rejecting");
    }
    // "." and ".." name directories, never a file of this one.
    if (filename == "." || filename == "..")
        throw Error("filename " + quoted(filename) + " is not a file name - rejecting");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("create dir " + dir.string() + " failed: " + ec.message());
    const fs::path partial = dir / (filename + ".partial");
    const fs::path target = dir / filename;
    {
        // Offset 0 truncates what an earlier attempt left, while later offsets must keep the bytes
        // before them. O_NOFOLLOW makes the open fail when the partial name is a symlink.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (offset == 0 ? O_TRUNC : 0);
        int fd = ::open(partial.c_str(), flags, 0644);
        if (fd < 0) throw Error("open " + partial.string() + " failed: " + errno_text());
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
            throw Error("seek " + partial.string() + " to " + std::to_string(offset) + " failed: " + errno_text());
        }
        write_all(fd, data, partial.string());
        // Flushed before the rename, so that the final name does not appear ahead of its bytes on
        // disk.
        if (last && ::fsync(fd) != 0) throw Error("write " + partial.string() + " failed: " + errno_text());
    }
    if (!last) return {};

    // Read back from disk because `data` holds just the last chunk, while the digest covers the
    // whole file.
    std::string content;
    {
        std::ifstream in(partial, std::ios::binary);
        if (!in) throw Error("read " + partial.string() + " for hash failed: " + errno_text());
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) throw Error("read " + partial.string() + " for hash failed: read error");
        content = ss.str();
    }
    const std::string got = sha256_hex(content);
    if (!remote_update::digest_matches(got, expected_sha256)) {
        // The rejected bytes go and the target is still untouched; a retry starts again from
        // offset 0.
        fs::remove(partial, ec);
        throw Error("sha256 mismatch (expected " + expected_sha256 + ", got " + got + ")");
    }
    fs::rename(partial, target, ec);
    if (ec) throw Error("rename to " + target.string() + " failed: " + ec.message());
    if (!build_date.empty()) {
        const fs::path sidecar = dir / (filename + ".builddate");
        std::ofstream out(sidecar, std::ios::binary | std::ios::trunc);
        out << build_date;
        out.close();
        if (!out) throw Error("write sidecar " + sidecar.string() + " failed: " + errno_text());
    }
    // Older files go last, so a failure in any earlier step leaves them in place.
    std::size_t cleaned = clean_stale_siblings(dir, filename);
    StageResult result;
    result.final = true;
    result.path = target;
    result.message = "staged " + filename + " (" + std::to_string(content.size()) + " bytes)";
    if (cleaned > 0) result.message += "; cleaned " + std::to_string(cleaned) + " stale sibling(s)";
    return result;
}

// Best effort: an unreadable directory gives 0, and a file that cannot be removed is just not
// counted. With "a", "b" and "b.builddate" present and "b" as the name, "a" goes and the result is
// 1.
std::size_t clean_stale_siblings(const fs::path& dir, const std::string& filename) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        if (!it->is_regular_file(e) || e) continue;
        const std::string name = it->path().filename().string();
        if (name == filename || name == filename + ".builddate" || name == filename + ".partial") continue;
        if (fs::remove(it->path(), e) && !e) ++removed;
    }
    return removed;
}

}  // namespace velk::update
