/*
 * Checks a model's path as text, then opens it through the kernel's own confinement, so the two
 * barriers back each other up. Callers first turn the path into components, and the list, read and
 * write functions join these again and resolve them from a descriptor of the workspace directory.
 * Failures of either kind leave as Error. The Linux call openat2 is required, as there is no other
 * way of opening below the root.
 */
#include "daemon/agents/openrouter/workspace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "daemon/agent_docs/scope_paths.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace velk::agents::openrouter {

namespace {

using platform::UniqueFd;

// Shared by the check of the path's text and the refusal by the kernel, so both read the same to
// the model.
constexpr const char* kTraversal = "path traversal is not allowed";

[[noreturn]] void fail_errno(int err) {
    // EXDEV is what openat2 reports when resolution would leave the root.
    if (err == EXDEV) throw Error(kTraversal);
    throw Error(agent_docs::os_error_text(err));
}

// Joins the first `count` components: a, b, c with 2 gives "a/b". A count of 0 gives ".", the root
// itself, because an empty path cannot be opened.
std::string join(const std::vector<std::string>& rel, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (!out.empty()) out.push_back('/');
        out += rel[i];
    }
    return out.empty() ? std::string(".") : out;
}

// The workspace path itself is opened in the ordinary way, links included. Confinement starts from
// the descriptor returned here.
UniqueFd open_root(const std::filesystem::path& workspace) {
    UniqueFd fd(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) fail_errno(errno);
    return fd;
}

// Opens `rel` beneath the root; links are followed only while they stay beneath it.
UniqueFd open_beneath(int root, const std::string& rel, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // The kernel rejects a non-zero mode when no file can be created, so it is passed only with
    // O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        int fd = static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
        if (fd >= 0) return UniqueFd(fd);
        // EAGAIN means that the kernel could not rule out an escape because of a rename or mount
        // at the same moment; a new try resolves the path afresh.
        if (errno == EINTR || errno == EAGAIN) continue;
        fail_errno(errno);
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length. 0 marks a byte that cannot start a character: a stray
        // continuation byte, or F8 and above.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects encodings longer than needed, values past the Unicode range and surrogates. C0
        // AF decodes to 2F, which fits in one byte, and ED A0 80 decodes to D800; both fail.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += n;
    }
    return true;
}

}  // namespace

std::vector<std::string> resolve_workspace_path(std::string_view path) {
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        // A root alone is traversal; a rooted path that also names something is absolute.
        bool unc = path.size() > 1 && (path[1] == '/' || path[1] == '\\');
        if (unc || path.front() == '/') throw Error("absolute paths are not allowed");
        throw Error(kTraversal);
    }
    // Drive prefixes are refused on every platform: "C:\x" as absolute, "C:x" as traversal. A
    // relative name such as "a:b" is refused with them.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        if (path.size() >= 3 && (path[2] == '\\' || path[2] == '/')) throw Error("absolute paths are not allowed");
        throw Error(kTraversal);
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Splits at either separator, so "a/./b\c" gives a, b, c. An empty path or "." gives no
    // components, which stands for the workspace itself. The loop ends because the last part sets
    // start one past the size.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part == "..") throw Error(kTraversal);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> list_workspace_dir(const std::filesystem::path& workspace,
                                            const std::vector<std::string>& rel) {
    UniqueFd root = open_root(workspace);
    UniqueFd dir = open_beneath(root.get(), join(rel, rel.size()), O_RDONLY | O_DIRECTORY);
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) fail_errno(errno);
    // From here the stream owns the descriptor and closedir closes it. Without the release it
    // would be closed twice; before this point a failure still leaves it to `dir`.
    dir.release();
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(stream)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(utf8_lossy(name));
    }
    ::closedir(stream);
    // readdir promises no order, so sorting keeps the listing stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_workspace_file(const std::filesystem::path& workspace, const std::vector<std::string>& rel) {
    UniqueFd root = open_root(workspace);
    UniqueFd file = open_beneath(root.get(), join(rel, rel.size()), O_RDONLY);
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), buf, sizeof buf);
        if (got > 0) {
            content.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            fail_errno(errno);
        }
    }
    // Checked on the whole content, since a character may be split between two reads.
    if (!is_valid_utf8(content)) throw Error("stream did not contain valid UTF-8");
    return content;
}

void write_workspace_file(const std::filesystem::path& workspace, const std::vector<std::string>& rel,
                          std::string_view content) {
    // No components means the workspace directory, which cannot be written as a file.
    if (rel.empty()) throw Error(agent_docs::os_error_text(EISDIR));
    UniqueFd root = open_root(workspace);
    // Each missing directory is made inside a directory already opened beneath the root.
    for (std::size_t depth = 1; depth < rel.size(); ++depth) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        std::string prefix = join(rel, depth);
        // Called directly and not through open_beneath, because a missing directory is an expected
        // case here and must not throw.
        int fd = static_cast<int>(::syscall(SYS_openat2, root.get(), prefix.c_str(), &how, sizeof how));
        if (fd >= 0) {
            ::close(fd);
            continue;
        }
        if (errno != ENOENT) fail_errno(errno);
        // For a/b/c.txt, depth 1 makes "a" in "." and depth 2 makes "b" in "a"; the file name is
        // left out by the loop's bound. Only a single component is passed to mkdirat, so no link
        // can redirect it. EEXIST is accepted, as another process may have made the directory in
        // between.
        UniqueFd parent = open_beneath(root.get(), join(rel, depth - 1), O_RDONLY | O_DIRECTORY);
        if (::mkdirat(parent.get(), rel[depth - 1].c_str(), 0777) != 0 && errno != EEXIST) fail_errno(errno);
    }
    UniqueFd file = open_beneath(root.get(), join(rel, rel.size()), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than offered, so the rest is sent from `done` onwards.
        ssize_t n = ::write(file.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace velk::agents::openrouter
