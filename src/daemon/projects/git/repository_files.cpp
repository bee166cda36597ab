/*
 * Collects the paths that decide how git behaves in a folder. find_repository climbs from the
 * folder to the root, noting what it looks at, and lets add_git_dir add the repository's own files
 * and those of the common folder. configured_files covers the rest from a configuration listing
 * that the caller supplies. Paths are mostly recorded whether or not they exist, and the file
 * system is only read, never changed.
 */
#include "daemon/projects/git/repository_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/unique_fd.hpp"

namespace velk::projects::git {

namespace fs = std::filesystem;

namespace {

// Lexically normal, without the separator ".." at its end leaves.
fs::path normal_path(const fs::path& path) {
    // lexically_normal turns "/r/a/.." into "/r/", which would not compare equal to "/r"; the
    // separator is dropped except on the root itself.
    fs::path out = path.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

bool entry_present(const fs::path& path) {
    // lstat looks at the entry itself, so a link whose target is missing still counts as present.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder git takes for a repository: HEAD, objects and refs, as git asks.
bool is_repository_folder(const fs::path& dir) {
    return entry_present(dir / "HEAD") && entry_present(dir / "objects") && entry_present(dir / "refs");
}

// `dir` and what it holds, when it is a folder (no link followed).
void add_with_contents(const fs::path& dir, std::vector<fs::path>& out) {
    out.push_back(dir);
    // The folder was recorded above, so one that is missing, unreadable or a link stays in the
    // list without contents. Only one level is read.
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd.get()), ::closedir);
    // Once fdopendir succeeds, closedir closes the descriptor, so UniqueFd must let go of it;
    // before that, UniqueFd still has to close it.
    if (!listing) return;
    (void)fd.release();
    while (dirent* e = ::readdir(listing.get())) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") out.push_back(dir / e->d_name);
    }
}

// A repository's folder: what git reads in it, and in the common folder it names.
void add_git_dir(const fs::path& git_dir, std::vector<fs::path>& out) {
    out.push_back(git_dir);
    for (const char* name : {"config", "config.worktree", "commondir"}) out.push_back(git_dir / name);
    add_with_contents(git_dir / "hooks", out);
    add_with_contents(git_dir / "info", out);
    auto common = first_line_of(git_dir / "commondir");
    // Without a commondir the repository is its own common folder, and its files are in the list
    // already.
    if (!common || common->empty()) return;
    // For a linked worktree, "/r/.git/worktrees/w" with a commondir of "../.." gives "/r/.git".
    const fs::path dir = normal_path(fs::path(*common).is_absolute() ? fs::path(*common) : git_dir / *common);
    out.push_back(dir);
    out.push_back(dir / "config");
    add_with_contents(dir / "hooks", out);
    add_with_contents(dir / "info", out);
}

// A path a configuration value names: `~/` in `home`, a relative one in `base`.
std::optional<fs::path> named_path(std::string_view value, const fs::path& base, const std::optional<fs::path>& home) {
    if (value.empty()) return std::nullopt;
    if (value == "~" || value.starts_with("~/")) {
        if (!home) return std::nullopt;
        // With the home "/home/u", "~/hooks" gives "/home/u/hooks" and a bare "~" gives "/home/u".
        return normal_path(*home / std::string(value.substr(value.size() > 1 ? 2 : 1)));
    }
    const fs::path path{std::string(value)};
    return normal_path(path.is_absolute() ? path : base / path);
}

}  // namespace

std::optional<std::string> first_line_of(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer. The type is then checked on
    // the open descriptor, so the file checked is the file read.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(4096, '\0');
    const auto n = ::read(fd.get(), text.data(), text.size());
    if (n < 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    // Without a newline find gives npos and the minimum keeps all that was read, at most 4096
    // bytes. An empty file gives an empty string, not nothing.
    text.resize(std::min(text.find('\n'), text.size()));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

std::optional<fs::path> gitfile_target(const fs::path& dot_git) {
    struct stat st {};
    // lstat does not follow links, so a `.git` that is a link to a file gives nothing.
    if (::lstat(dot_git.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto line = first_line_of(dot_git);
    if (!line || !line->starts_with("gitdir: ")) return std::nullopt;
    fs::path target(line->substr(8));
    return target.is_absolute() ? target : dot_git.parent_path() / target;
}

std::optional<FoundRepository> find_repository(const fs::path& dir) {
    FoundRepository found;
    for (fs::path at = dir;; at = at.parent_path()) {
        // Folders without a `.git` are recorded too: one appearing there later would change which
        // repository is found.
        found.entries.push_back(at);
        // A `.git` that is no repository is passed over, as git passes it.
        const fs::path dot_git = at / ".git";
        const auto target = gitfile_target(dot_git);
        if (target || is_repository_folder(dot_git)) {
            found.top = at;
            found.entries.push_back(dot_git);
            found.git_dir = normal_path(target.value_or(dot_git));
            break;
        }
        if (entry_present(dot_git)) found.entries.push_back(dot_git);
        if (is_repository_folder(at)) {
            found.top = found.git_dir = at;
            break;
        }
        // The root has been searched by now, and its parent is itself, so without this the loop
        // would not end.
        if (!at.has_relative_path()) return std::nullopt;
    }
    add_git_dir(found.git_dir, found.entries);
    return found;
}

std::vector<fs::path> configured_files(std::string_view listing, const fs::path& top,
                                       const std::optional<fs::path>& home) {
    std::vector<fs::path> out;
    // Records of an origin and a "key\nvalue", each ended by a NUL.
    for (std::size_t at = 0; at < listing.size();) {
        const auto origin_end = std::min(listing.find('\0', at), listing.size());
        const std::string_view origin = listing.substr(at, origin_end - at);
        // An origin with no NUL after it has no entry to go with it, and the listing ends here.
        if (origin_end >= listing.size()) break;
        const auto entry_end = std::min(listing.find('\0', origin_end + 1), listing.size());
        const std::string_view entry = listing.substr(origin_end + 1, entry_end - origin_end - 1);
        at = entry_end + 1;
        if (!origin.starts_with("file:")) continue;  // the command line, standard input, a blob
        // For example, "file:.git/config" in "/r" names "/r/.git/config".
        const fs::path file = named_path(origin.substr(5), top, std::nullopt).value_or(fs::path());
        if (file.empty()) continue;
        out.push_back(file);
        const auto newline = entry.find('\n');
        const std::string_view key = entry.substr(0, newline);
        const std::string_view value = newline == std::string_view::npos ? "" : entry.substr(newline + 1);
        // Git lists section and variable names in lower case, so core.hooksPath arrives as
        // "core.hookspath"; only the condition in the middle of an includeIf key keeps its case.
        const bool include = key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"));
        if (include) {
            // An included file is relative to the file that names it, the hooks folder and
            // attributes file below to `top`.
            if (auto named = named_path(value, file.parent_path(), home)) out.push_back(*named);
        } else if (key == "core.hookspath") {
            if (auto named = named_path(value, top, home)) add_with_contents(*named, out);
        } else if (key == "core.attributesfile") {
            if (auto named = named_path(value, top, home)) out.push_back(*named);
        }
    }
    // A file appears once for every setting read from it, so duplicates are the normal case;
    // unique needs them side by side.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace velk::projects::git
