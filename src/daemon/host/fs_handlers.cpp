/*
 * Checks the paths clients send and lists one directory level as a reply. A listing goes through
 * the directory once, describes each entry without following it, then sorts folders before the
 * rest and adds the parent path. File access uses the path as given; the text shown in the result
 * is a cleaned copy, so the two can differ for names that are not valid UTF-8.
 */
#include "daemon/host/fs_handlers.hpp"
#include "util/utf8.hpp"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <filesystem>

namespace velk::host {

namespace fs = std::filesystem;
namespace sm = wire::server_message;

namespace {

constexpr std::size_t kMaxListEntries = 5000;

// Maps one code point to one code point, independent of the locale, so "É" becomes "é". The result
// serves as a sort key and is not shown.
std::string lower_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) break;  // names are already valid UTF-8 here
        utf8proc_uint8_t buf[4];
        auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
        p += n;
        left -= n;
    }
    return out;
}

// The range from tab to carriage return covers the ASCII white space besides the blank. An empty
// text counts as blank, since all_of holds for no elements.
bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

sm::FsError fs_error(const std::string& label, std::string path, std::string message) {
    return sm::FsError{label, std::move(path), std::move(message)};
}

// An entry with its sort key beside it, so the name is lower-cased once and not at each
// comparison.
struct Listed {
    wire::FsEntry entry;
    bool dir_group = false;
    std::string key;
};

}  // namespace

std::optional<std::string> require_absolute_path(std::string_view path) {
    if (is_blank(path)) return std::string("path is required");
    // System calls stop at the first NUL, so "/a", a NUL and "b" would act on "/a".
    if (path.find('\0') != std::string_view::npos) return std::string("invalid path: contains a NUL character");
    if (!fs::path(path).is_absolute()) return std::string("path must be absolute");
    return std::nullopt;
}

// A backslash is an ordinary character of a file name here: shown as "/", the path would name
// another file, one that need not exist.
std::string display_path(std::string_view path) { return utf8_lossy(path); }

wire::Answer<wire::ClientMessageKind::FsList> fs_list(const std::string& node_label, const std::string& path) {
    if (auto refusal = require_absolute_path(path)) return fs_error(node_label, path, std::move(*refusal));
    const fs::path dir(path);
    const std::string shown = display_path(path);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fs_error(node_label, shown, "not a directory");
    fs::directory_iterator it(dir, ec);
    if (ec)
        return fs_error(node_label, shown,
                        "read_dir failed: " + ec.message() + " (os error " + std::to_string(ec.value()) + ")");

    std::vector<Listed> listed;
    bool truncated = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Tested before an entry is added, so exactly 5000 entries are not truncated unless one
        // more follows. The cut comes before the sort: what stays is what the directory gave
        // first, not the first names in order.
        if (listed.size() >= kMaxListEntries) {
            truncated = true;
            break;
        }
        const fs::path full = it->path();
        struct stat st {};
        // An entry that vanished since it was read is left out, and the listing goes on.
        if (::lstat(full.c_str(), &st) != 0) continue;
        Listed l;
        l.entry.name = utf8_lossy(full.filename().string());
        l.entry.path = display_path(full.string());
        if (S_ISLNK(st.st_mode)) {
            l.entry.kind = wire::FsEntryKind::Symlink;
            std::error_code target_ec;
            // Follows the link only to learn whether it leads to a directory; a dangling one gives
            // false, as the error code form does not throw.
            l.entry.is_symlink_dir = fs::is_directory(full, target_ec);
        } else if (S_ISDIR(st.st_mode)) {
            l.entry.kind = wire::FsEntryKind::Dir;
        } else {
            l.entry.kind = wire::FsEntryKind::File;
            l.entry.size = static_cast<std::uint64_t>(st.st_size);
        }
        // Times before 1970 are left unset.
        if (st.st_mtim.tv_sec >= 0) l.entry.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        l.dir_group = l.entry.kind == wire::FsEntryKind::Dir || l.entry.is_symlink_dir;
        l.key = lower_utf8(l.entry.name);
        listed.push_back(std::move(l));
    }
    // Links to directories sort among the directories. Names with equal keys, such as "Readme" and
    // "README", keep the order in which they were read.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
        if (a.dir_group != b.dir_group) return a.dir_group;
        return a.key < b.key;
    });

    sm::FsListResult result;
    result.node_id = node_label;
    result.path = shown;
    // "/a/b/" has the parent "/a", like "/a/b"; a root has none.
    fs::path trimmed = dir;
    while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
    // "/a" has the parent "/", and for "/" the field stays unset.
    if (trimmed.has_relative_path()) result.parent = display_path(trimmed.parent_path().string());
    result.entries.reserve(listed.size());
    for (auto& l : listed) result.entries.push_back(std::move(l.entry));
    result.truncated = truncated;
    return result;
}

}  // namespace velk::host
