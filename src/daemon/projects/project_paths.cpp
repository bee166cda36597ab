/*
 * Turns a client's path into a location inside a project folder, first by rules on its text, then
 * by resolving links and checking the result against the canonical root. One resolver serves
 * entries that exist, the other entries whose last name may still be absent. The location is then
 * reached through pin_target or reach from the handle that open_root obtained, because the tree
 * can change between the check and the use. Expected failures come back as text in host::Resolved.
 * The last two functions go the other way, from locations to the text of replies.
 */
#include "daemon/projects/project_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_paths.hpp"
#include "util/path_text.hpp"

namespace velk::projects {

namespace {

// A leading separator does not make a path absolute here: `/src/` becomes `src`, read from the
// project root, and `//` becomes empty, which callers take as the root.
std::string_view trim_separators(std::string_view p) {
    while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.remove_prefix(1);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    return p;
}

// Plain names of a trimmed client path ("." dropped); nothing when ".." occurs anywhere. A
// backslash separates as '/' does, as replies turn every one into '/': `sub\w.txt` names w.txt
// in sub, the file the reply then names.
std::optional<std::vector<std::string>> plain_components(std::string_view rest) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `a//./b` yields a and b: the empty part between the slashes and the "." are skipped, and the
    // last round sets start to 7, past the size of 6, which ends the loop.
    while (start <= rest.size()) {
        auto slash = rest.find_first_of("/\\", start);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(start, slash - start);
        // Refused even where the text would stay inside, as in `a/../b`: if `a` is a link, ".."
        // means the parent of the link's target, not the folder holding `a`.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = slash + 1;
    }
    return out;
}

// Each part must be a plain name without a leading '/', as `/=` with an absolute operand replaces
// the base instead of extending it.
fs::path join(fs::path base, const std::vector<std::string>& parts) {
    for (const auto& p : parts) base /= p;
    return base;
}

}  // namespace

host::Resolved<fs::path> resolve_project_path(const std::string& root, std::string_view client_path) {
    // System calls end a path at the first NUL, so a longer string would be checked as one path
    // and opened as another.
    if (has_nul(client_path) || has_nul(root)) return host::Resolved<fs::path>::fail(std::string(kPathWithNul));
    auto canon_root = host::canonical_path(root);
    if (!canon_root) return host::Resolved<fs::path>::fail("project root unavailable: " + canon_root.error);
    std::string_view rest = trim_separators(client_path);
    if (rest.empty() || rest == ".") return canon_root;
    // A path such as `./.` gets past the test above and gives no parts; the join is then the root
    // itself.
    auto parts = plain_components(rest);
    if (!parts) return host::Resolved<fs::path>::fail("path escapes project root");
    auto target = host::canonical_path(join(*canon_root.value, *parts));
    if (!target) return host::Resolved<fs::path>::fail("path not found: " + target.error);
    // The text rules cannot see where a link leads, so this check needs the resolved path: with
    // `docs` linking to `/etc`, `docs/hosts` has plain names only but resolves to `/etc/hosts` and
    // is refused.
    if (!host::is_within(*canon_root.value, *target.value))
        return host::Resolved<fs::path>::fail("path escapes project root");
    return target;
}

// Only the parent is canonicalised. The last name may therefore be absent, and when it is a link
// the result names the link, not what it points to.
host::Resolved<ParentTarget> resolve_project_parent(const std::string& root, std::string_view client_path) {
    using R = host::Resolved<ParentTarget>;
    if (has_nul(client_path) || has_nul(root)) return R::fail(std::string(kPathWithNul));
    auto canon_root = host::canonical_path(root);
    if (!canon_root) return R::fail("project root unavailable: " + canon_root.error);
    std::string_view rest = trim_separators(client_path);
    if (rest.empty() || rest == ".") return R::fail("cannot target the project root itself");
    auto parts = plain_components(rest);
    if (!parts) return R::fail("path escapes project root");
    const fs::path& base = *canon_root.value;
    fs::path parent;
    if (parts->empty()) {
        // Only "." components: the appended path is the root, whose parent lies outside.
        if (!base.has_relative_path()) return R::fail("path has no parent directory");
        // With root `/srv/app` and path `./.` the parent is `/srv`, which the is_within check
        // below refuses.
        parent = base.parent_path();
    } else {
        // For `a/b/c.txt` the parent is a/b below the root, and c.txt is appended again at the
        // end; a single name leaves head empty, so the parent is the root.
        std::vector<std::string> head(parts->begin(), parts->end() - 1);
        parent = join(base, head);
    }
    auto canon_parent = host::canonical_path(parent);
    if (!canon_parent) return R::fail("parent directory not found: " + canon_parent.error);
    if (!host::is_within(base, *canon_parent.value)) return R::fail("path escapes project root");
    if (parts->empty()) return R::fail("path has no file name");
    return R{ParentTarget{base, *canon_parent.value / parts->back()}, {}};
}

// The canonical path is derived through the folder just opened, not from `dir` a second time, so
// both members of OpenRoot speak of the same directory.
host::Resolved<OpenRoot> open_root(const std::string& dir, const RecordedOwner& owner) {
    using R = host::Resolved<OpenRoot>;
    if (has_nul(dir)) return R::fail(std::string(kPathWithNul));
    try {
        auto folder = open_project_folder(dir, owner);
        auto canonical = host::canonical_path(folder.path_of(""));
        if (!canonical) return R::fail("project root unavailable: " + canonical.error);
        return R{OpenRoot{std::move(folder), std::move(*canonical.value)}, {}};
    } catch (const platform::BeneathError& e) {
        return R::fail("project root unavailable: " + e.message());
    } catch (const std::exception& e) {
        // Other exceptions keep their own wording, without the "unavailable" prefix.
        return R::fail(e.what());
    }
}

host::Resolved<platform::PinnedEntry> pin_target(const OpenRoot& root, const fs::path& target) {
    using R = host::Resolved<platform::PinnedEntry>;
    try {
        return R{platform::pin_below(root.dir, root.canonical, target), {}};
    } catch (const platform::BeneathError& e) {
        // ELOOP reports a link where none may be followed, EXDEV a step out of the starting
        // directory; both get the resolvers' wording for leaving the project.
        if (e.code() == ELOOP || e.code() == EXDEV) return R::fail("path escapes project root");
        return R::fail("parent directory not found: " + host::os_error_text(e.code()));
    }
}

// For the root, `pinned` is left untouched and the returned path depends on `root` staying open;
// otherwise the caller must keep `pinned` alive as long as it uses the string.
host::Resolved<std::string> reach(const OpenRoot& root, const fs::path& location,
                                  std::optional<platform::PinnedEntry>& pinned) {
    using R = host::Resolved<std::string>;
    // "." as the last name, which is no link, so that the root is opened without following one too.
    if (location == root.canonical) return R{root.dir.path_of("."), {}};
    auto entry = pin_target(root, location);
    if (!entry) return R::fail(std::move(entry.error));
    pinned.emplace(std::move(*entry.value));
    return R{pinned->path(), {}};
}

std::string project_relative_path(const fs::path& root, const fs::path& path) {
    fs::path rel;
    if (host::is_within(root, path)) {
        auto p = path.begin();
        for (auto r = root.begin(); r != root.end(); ++r) {
            // A root written `/srv/app/` iterates as "/", "srv", "app" and an empty last part;
            // counting that part would also skip the first name below the root.
            if (r->empty()) continue;
            ++p;
        }
        for (; p != path.end(); ++p)
            if (!p->empty()) rel /= *p;
    } else {
        // A path outside the root is shown whole.
        rel = path;
    }
    return project_display_path(rel.string());
}

std::string project_display_path(std::string_view path) {
    auto out = host::display_path(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

}  // namespace velk::projects
