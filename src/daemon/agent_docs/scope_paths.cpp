/*
 * Turns a path relative to a scope root into the place a write may land, or into a refusal. Paths
 * are joined to the root as text, then links and existing folders are resolved through the file
 * system, and the result is compared with the canonical root component by component.
 * write_target_in_scope runs that chain and keeps just the components beneath the root or a
 * message. The lexical check in plain_components stands apart: nothing in the chain calls it, so
 * callers pass paths that already satisfy it.
 */
#include "daemon/agent_docs/scope_paths.hpp"
#include "platform/beneath_dir.hpp"
#include "util/path_text.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace velk::agent_docs {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Asks realpath to allocate the result, so the buffer is copied and freed here. `err` is written
// on failure only; the path must exist in full, which is why missing components are handled by the
// caller.
std::optional<std::string> canonical(const std::string& path, int& err) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        err = errno;
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

ScopeResolution refusal(std::string why, bool outside = false) {
    ScopeResolution r;
    r.error = std::move(why);
    r.outside = outside;
    return r;
}

}  // namespace

std::optional<std::vector<std::string>> plain_components(std::string_view rel_path) {
    if (has_nul(rel_path)) return std::nullopt;
    if (!rel_path.empty() && is_separator(rel_path.front())) return std::nullopt;
    std::vector<std::string> out;
    bool first = true;
    std::size_t i = 0;
    // The bound is inclusive, so a path ending in a separator yields one last empty part, which is
    // dropped; `i = j + 1` then steps past the size and ends the loop. For example "a//./b/" gives
    // {a, b}.
    while (i <= rel_path.size()) {
        std::size_t j = i;
        while (j < rel_path.size() && !is_separator(rel_path[j])) ++j;
        std::string_view part = rel_path.substr(i, j - i);
        i = j + 1;
        if (part.empty()) continue;
        if (part == ".") {
            // `first` is cleared by a real name only, so "./a" and "/./a" alike are refused while
            // "a/./b" passes as {a, b}.
            if (first) return std::nullopt;
            continue;
        }
        if (part == "..") return std::nullopt;
        first = false;
        out.emplace_back(part);
    }
    return out;
}

std::string join_scope_path(std::string_view root, std::string_view rel_path) {
    std::string out(root);
    // An empty root also gains the slash, so "" and "a" join to "/a" and not to a path relative to
    // the working directory.
    if (out.empty() || out.back() != '/') out += '/';
    out.append(rel_path);
    return out;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

ScopeResolution resolve_in_managed_scope(const std::string& root, const std::string& destination) {
    int err = 0;
    auto canonical_root = canonical(root, err);
    if (!canonical_root) return refusal("cannot safely resolve managed scope root: " + os_error_text(err));

    const fs::path dest(destination);
    fs::path candidate = dest;
    bool followed_link = false;
    struct stat st {};
    // lstat looks at the last component itself. A link whose target does not exist yet must be
    // read by hand: realpath would fail on it with ENOENT, and the link's own name would be put
    // back as if it were the missing file, hiding where the link points.
    if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::string target(PATH_MAX, '\0');
        ssize_t len = ::readlink(destination.c_str(), target.data(), target.size());
        if (len < 0) return refusal("cannot safely resolve symbolic link: " + os_error_text(errno));
        // readlink adds no terminator and reports the length, so the buffer is cut to it before it
        // becomes a path.
        target.resize(static_cast<std::size_t>(len));
        fs::path link(target);
        if (link.is_absolute()) {
            candidate = link;
        } else {
            fs::path parent = dest.parent_path();
            // A relative target counts from the folder holding the link, not from the scope root;
            // the root stands in when the destination has no parent.
            candidate = (parent.empty() ? fs::path(root) : parent) / link;
        }
        followed_link = true;
    }

    // The nearest existing ancestor, canonical, with the missing components put back.
    std::vector<fs::path> missing;
    fs::path probe = candidate;
    std::optional<std::string> found;
    while (true) {
        found = canonical(probe.string(), err);
        if (found) break;
        // Only ENOENT lets the walk climb. Other errors, such as a denied folder or a loop of
        // links, refuse at once, and so does running out of parents, which also guarantees that
        // the loop ends.
        if (err != ENOENT || !probe.has_filename() || !probe.has_parent_path() || probe.parent_path() == probe)
            return refusal("cannot safely resolve write destination: " + os_error_text(err));
        missing.push_back(probe.filename());
        probe = probe.parent_path();
    }
    fs::path location(*found);
    // Names were collected deepest first, hence the reverse walk. With root "/work/app" and
    // destination "/work/app/a/b.md" where "a" is missing, `missing` is {b.md, a}, the found
    // ancestor is "/work/app", and the location becomes "/work/app/a/b.md".
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) location /= *it;
    // A missing component may be ".."; only the normal form says where it lands.
    location = location.lexically_normal();

    // Component-wise: "/work/app2" is not inside "/work/app".
    if (auto below = platform::components_below(fs::path(*canonical_root), location)) {
        ScopeResolution inside;
        inside.location = location.string();
        inside.below = std::move(*below);
        return inside;
    }
    return refusal(followed_link ? "symbolic link target resolves outside the managed scope"
                                 : "write destination resolves outside the managed scope",
                   true);
}

ScopeWriteTarget write_target_in_scope(const std::string& root, const std::string& rel_path) {
    auto where = resolve_in_managed_scope(root, join_scope_path(root, rel_path));
    ScopeWriteTarget target;
    // A refusal always carries `error`, so the dereference below holds whenever `location` is
    // absent. An outside location is worded with the beneath-directory text for EXDEV instead of
    // its own reason.
    if (where.location)
        target.below = std::move(where.below);
    else
        target.refusal =
            std::string(kUnsafeWriteDestination) + (where.outside ? platform::beneath_error_text(EXDEV) : *where.error);
    return target;
}

}  // namespace velk::agent_docs
