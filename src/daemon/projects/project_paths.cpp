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

#include "daemon/projects/file_io.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_paths.hpp"
#include "util/path_text.hpp"

namespace velk::projects {

namespace {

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
    while (start <= rest.size()) {
        auto slash = rest.find_first_of("/\\", start);
        if (slash == std::string_view::npos) slash = rest.size();
        std::string_view part = rest.substr(start, slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out.emplace_back(part);
        start = slash + 1;
    }
    return out;
}

fs::path join(fs::path base, const std::vector<std::string>& parts) {
    for (const auto& p : parts) base /= p;
    return base;
}

}  // namespace

Resolved<fs::path> canonical_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return Resolved<fs::path>::fail(host::os_error_text(errno));
    return Resolved<fs::path>{fs::path(real.get()), {}};
}

bool is_within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

Resolved<fs::path> resolve_project_path(const std::string& root, std::string_view client_path) {
    if (has_nul(client_path) || has_nul(root)) return Resolved<fs::path>::fail(std::string(kPathWithNul));
    auto canon_root = canonical_path(root);
    if (!canon_root) return Resolved<fs::path>::fail("project root unavailable: " + canon_root.error);
    std::string_view rest = trim_separators(client_path);
    if (rest.empty() || rest == ".") return canon_root;
    auto parts = plain_components(rest);
    if (!parts) return Resolved<fs::path>::fail("path escapes project root");
    auto target = canonical_path(join(*canon_root.value, *parts));
    if (!target) return Resolved<fs::path>::fail("path not found: " + target.error);
    if (!is_within(*canon_root.value, *target.value)) return Resolved<fs::path>::fail("path escapes project root");
    return target;
}

Resolved<ParentTarget> resolve_project_parent(const std::string& root, std::string_view client_path) {
    using R = Resolved<ParentTarget>;
    if (has_nul(client_path) || has_nul(root)) return R::fail(std::string(kPathWithNul));
    auto canon_root = canonical_path(root);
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
        parent = base.parent_path();
    } else {
        std::vector<std::string> head(parts->begin(), parts->end() - 1);
        parent = join(base, head);
    }
    auto canon_parent = canonical_path(parent);
    if (!canon_parent) return R::fail("parent directory not found: " + canon_parent.error);
    if (!is_within(base, *canon_parent.value)) return R::fail("path escapes project root");
    if (parts->empty()) return R::fail("path has no file name");
    return R{ParentTarget{base, *canon_parent.value / parts->back()}, {}};
}

Resolved<platform::PinnedEntry> pin_target(const fs::path& root, const fs::path& target) {
    using R = Resolved<platform::PinnedEntry>;
    try {
        return R{platform::pin_below(root, target), {}};
    } catch (const platform::BeneathError& e) {
        if (e.code() == ELOOP || e.code() == EXDEV) return R::fail("path escapes project root");
        return R::fail("parent directory not found: " + host::os_error_text(e.code()));
    }
}

std::string project_relative_path(const fs::path& root, const fs::path& path) {
    fs::path rel;
    if (is_within(root, path)) {
        auto p = path.begin();
        for (auto r = root.begin(); r != root.end(); ++r) {
            if (r->empty()) continue;
            ++p;
        }
        for (; p != path.end(); ++p)
            if (!p->empty()) rel /= *p;
    } else {
        rel = path;
    }
    return project_display_path(rel.string());
}

std::string project_display_path(std::string_view path) {
    auto out = host::display_path(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

bool looks_binary(std::string_view bytes) {
    return bytes.substr(0, std::min<std::size_t>(bytes.size(), 8192)).find('\0') != std::string_view::npos;
}

std::string mime_type_for_path(const fs::path& path) {
    std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "application/octet-stream";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const std::pair<const char*, const char*> kTypes[] = {
        {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},        {"webp", "image/webp"},      {"bmp", "image/bmp"},
        {"ico", "image/x-icon"},     {"svg", "image/svg+xml"},    {"avif", "image/avif"},
        {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
        {"oga", "audio/ogg"},        {"m4a", "audio/aac"},        {"aac", "audio/aac"},
        {"flac", "audio/flac"},      {"opus", "audio/opus"},      {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},        {"mov", "video/quicktime"},  {"mkv", "video/x-matroska"},
        {"webm", "video/webm"},      {"ogv", "video/ogg"},        {"pdf", "application/pdf"},
    };
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

namespace {

std::optional<std::string> copy_tree(const fs::path& from, const fs::path& to_path, int depth) {
    if (depth > kMaxCopyDepth) return std::string("copy nesting too deep");
    if (::mkdir(to_path.c_str(), 0777) != 0) return host::os_error_text(errno);
    // What goes inside goes through a handle on the new directory: a link put in its place while
    // the copy runs leads nowhere.
    std::optional<platform::BeneathDir> made;
    try {
        made.emplace(platform::BeneathDir::open(to_path, false));
    } catch (const platform::BeneathError& e) {
        return host::os_error_text(e.code());
    }
    const fs::path to = made->path_of("");
    std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
    if (!dir) return host::os_error_text(errno);
    while (true) {
        errno = 0;
        dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return host::os_error_text(errno);
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        fs::path src = from / e->d_name;
        fs::path dst = to / e->d_name;
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return host::os_error_text(errno);
        std::optional<std::string> failed;
        if (S_ISDIR(st.st_mode)) failed = copy_tree(src, dst, depth + 1);
        else if (S_ISLNK(st.st_mode)) failed = copy_link(src, dst);
        else failed = copy_regular_file(src, dst);
        if (failed) return failed;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> copy_dir_recursive(const fs::path& from, const fs::path& to) {
    auto canon_from = canonical_path(from);
    if (!canon_from) return canon_from.error;
    auto canon_parent = canonical_path(to.parent_path());
    if (canon_parent && is_within(*canon_from.value, *canon_parent.value / to.filename()))
        return std::string("cannot copy a directory into itself");
    return copy_tree(*canon_from.value, to, 0);
}

}  // namespace velk::projects
