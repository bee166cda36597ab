/*
 * Carries out the host file requests on this node and builds their replies. A request passes the
 * absolute path check first; reads then go straight to the bounded readers, while changes first
 * pin the folder of the entry and act on the pinned entry. Failures from the lower functions come
 * back as text, or as exceptions caught here, and end in an error reply. Replies show the path the
 * client named, not the pinned one. The checks run in a fixed order, which decides the error a
 * client sees when several apply.
 */
#include "daemon/host/host_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "daemon/config/text_file.hpp"
#include "daemon/host/entry_copy.hpp"
#include "daemon/host/file_io.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_paths.hpp"
#include "platform/beneath_dir.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"

namespace velk::host {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

wire::Bytes to_bytes(const std::string& s) { return wire::Bytes(s.begin(), s.end()); }

// Matches whole names, case included, and is asked for directories only: a file called "build" is
// listed. The folder the client asked for is not tested, so a tree can start inside one of these.
bool is_skipped_tree_dir(std::string_view name) {
    static constexpr std::string_view kSkipped[] = {".git",  ".hg",   ".svn",  "node_modules", "target",
                                                    "dist",  "build", ".next", ".nuxt",        "__pycache__",
                                                    ".venv", "venv",  ".idea", ".cache",       ".gradle"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

// Walks depth first and appends to one shared list, so the file limit counts for the whole tree
// and not for each folder. A folder that cannot be opened adds nothing and does not end the walk.
void collect_fs_tree(const fs::path& dir, int depth, std::vector<wire::FsTreeFile>& files, bool& truncated) {
    if (depth > kTreeDepthLimit) {
        truncated = true;
        return;
    }
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return;
    struct Item {
        std::string name;
        unsigned char type;
    };
    std::vector<Item> items;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        items.push_back({std::string(name), e->d_type});
    }
    // Closed before the descent, so a deep tree does not hold one open directory for each level.
    d.reset();
    // readdir gives no particular order; sorting by bytes makes the result, and the place where
    // the limit cuts it, the same for an unchanged tree.
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    for (auto& item : items) {
        // Once a nested call has filled the list, each caller up the chain stops here at its next
        // item. A list that is exactly full with nothing left to visit is not marked as truncated.
        if (files.size() >= kTreeFileLimit) {
            truncated = true;
            return;
        }
        const fs::path full = dir / item.name;
        unsigned char type = item.type;
        struct stat st {};
        bool have_stat = false;
        // Some file systems do not report a type, so it is looked up; a regular file is looked up
        // for its size. Directories and links need neither and cost no extra call.
        if (type == DT_UNKNOWN || type == DT_REG) {
            have_stat = ::lstat(full.c_str(), &st) == 0;
            if (type == DT_UNKNOWN && have_stat)
                type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
        // Links are left out, which also keeps a link to a parent folder from making the walk
        // circle.
        if (type == DT_LNK) continue;
        if (type == DT_DIR) {
            if (!is_skipped_tree_dir(item.name)) collect_fs_tree(full, depth + 1, files, truncated);
            continue;
        }
        // Sockets, devices and names whose lstat failed end up here too, with size 0.
        files.push_back({display_path(full.string()), have_stat ? static_cast<std::uint64_t>(st.st_size) : 0});
    }
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path without a parent directory (a root such as "/").
bool names_a_root(const std::string& path) { return !fs::path(path).has_relative_path(); }

// The folder of the entry `path` names, reached without following another account's link: in a
// folder that account controls, its link leads none of these actions anywhere only root may go.
// The entry itself is not looked up here (a link there is what the action acts on, as before).
struct PinnedPath {
    std::optional<platform::PinnedEntry> entry;
    std::string error;  // why the folder could not be reached
    // The error's code, 0 on success; fs_move compares it with ENOENT to report a missing source.
    int code = 0;
    explicit operator bool() const { return entry.has_value(); }
    // Only valid when the entry is set: test the result of pin() first.
    std::string path() const { return entry->path(); }
};

// Turns the exception into a value, so each caller can put its own words before the error.
PinnedPath pin(const std::string& path) {
    try {
        return PinnedPath{platform::pin_along_own_links(path), {}, 0};
    } catch (const platform::BeneathError& e) {
        return PinnedPath{std::nullopt, e.message(), e.code()};
    }
}

}  // namespace

wire::Answer<wire::ClientMessageKind::FsTree> fs_tree(const std::string& node, const std::string& path) {
    if (auto refusal = require_absolute_path(path)) return sm::FsError{node, path, std::move(*refusal)};
    std::string shown = display_path(path);
    // stat follows links, so the starting folder may itself be reached through one, unlike the
    // links met inside the tree.
    if (!is_directory(path)) return sm::FsError{node, shown, "not a directory"};
    sm::FsTreeResult out;
    out.node_id = node;
    out.path = shown;
    collect_fs_tree(path, 0, out.files, out.truncated);
    return out;
}

wire::Answer<wire::ClientMessageKind::FsReadText> fs_read_text(const std::string& node, const std::string& path) {
    if (auto refusal = require_absolute_path(path)) return sm::FsError{node, path, std::move(*refusal)};
    std::string shown = display_path(path);
    // The tests below run from the cheap to the full one: size, a zero byte near the start, then
    // UTF-8 over the whole text.
    auto file = read_whole_file(path, kTextLimit, false);
    if (file.error) return sm::FsError{node, shown, *file.error};
    if (looks_binary(file.data)) return sm::FsError{node, shown, "binary file"};
    if (!is_valid_utf8(file.data)) return sm::FsError{node, shown, "file is not valid UTF-8"};
    // Hashed before the text is moved into the reply. The client can send this digest as
    // base_sha256 to have a later save refused if the file changed.
    std::string sha = sha256_hex(file.data);
    return sm::FsTextContent{node, shown, std::move(file.data), std::move(sha)};
}

wire::Answer<wire::ClientMessageKind::FsReadBinary> fs_read_binary(const std::string& node, const std::string& path) {
    if (auto refusal = require_absolute_path(path)) return sm::FsError{node, path, std::move(*refusal)};
    std::string shown = display_path(path);
    auto file = read_whole_file(path, kBinaryLimit, false);
    if (file.error) return sm::FsError{node, shown, *file.error};
    std::string sha = sha256_hex(file.data);
    // The type comes from the name alone; the bytes are not examined.
    return sm::FsBinaryContent{node, shown, to_bytes(file.data), mime_type_for_path(path), std::move(sha)};
}

wire::AnswerTo<cm::FsReadChunk> fs_read_chunk(const std::string& node, const cm::FsReadChunk& req) {
    // Chunk replies are matched by request_id and carry no path, so the errors here differ in type
    // from those of the other reads.
    if (auto refusal = require_absolute_path(req.path))
        return sm::FsChunkError{req.request_id, node, std::move(*refusal)};
    auto chunk = read_chunk(req.path, req.offset, req.len, false);
    if (chunk.error) return sm::FsChunkError{req.request_id, node, *chunk.error};
    return sm::FsChunk{req.request_id, node, to_bytes(chunk.data), req.offset, chunk.total_size, chunk.eof};
}

wire::AnswerTo<cm::FsWriteText> fs_write_text(const std::string& node, const cm::FsWriteText& req) {
    if (auto refusal = require_absolute_path(req.path)) return sm::FsError{node, req.path, std::move(*refusal)};
    std::string shown = display_path(req.path);
    if (req.content.size() > kTextLimit)
        return sm::FsError{node, shown, too_large_text("content", req.content.size(), kTextLimit)};
    fs::path target(req.path);
    if (!target.has_relative_path()) return sm::FsError{node, shown, "path has no parent directory"};
    std::string name = target.filename().string();
    // A path ending in a slash has an empty last component: "/a/b/" is refused here, as are "/a/."
    // and "/a/..", before anything is pinned.
    if (name.empty() || name == "." || name == "..") return sm::FsError{node, shown, "path has no file name"};
    auto pinned = pin(req.path);
    if (!pinned) return sm::FsError{node, shown, "failed to write temp file: " + pinned.error};
    // Saves through the pinned folder, while the replies below keep naming the path as requested.
    auto saved = save_text_file(pinned.path(), req.content, req.base_sha256);
    switch (saved.kind) {
        case SaveOutcome::Kind::conflict: return sm::FsWriteConflict{node, shown, std::move(saved.sha256)};
        case SaveOutcome::Kind::error: return sm::FsError{node, shown, std::move(saved.message)};
        case SaveOutcome::Kind::saved: break;
    }
    return sm::FsSaved{node, shown, std::move(saved.sha256)};
}

namespace {

// The common frame of the actions on one path: check, pin, act, reply. `op` gets the pinned entry
// and returns nothing on success or the complete message. `refused` is put only before a failure
// to pin, so `op` has to word its own errors. Req needs the fields path and request_id.
template <typename Req, typename Op>
wire::AnswerTo<Req> on_path(const std::string& node, const Req& req, const char* refused, Op op) {
    if (auto refusal = require_absolute_path(req.path))
        return sm::FsActionError{node, req.request_id, std::move(*refusal)};
    auto pinned = pin(req.path);
    if (!pinned) return sm::FsActionError{node, req.request_id, refused + pinned.error};
    if (auto failed = op(*pinned.entry)) return sm::FsActionError{node, req.request_id, std::move(*failed)};
    return sm::FsActionResult{node, req.request_id, display_path(req.path)};
}

}  // namespace

wire::AnswerTo<cm::FsCreateFile> fs_create_file(const std::string& node, const cm::FsCreateFile& req) {
    return on_path(node, req, "failed to create file: ", [](const platform::PinnedEntry& p) {
        return create_empty_file(p.path());
    });
}

wire::AnswerTo<cm::FsCreateDir> fs_create_dir(const std::string& node, const cm::FsCreateDir& req) {
    return on_path(node, req, "failed to create directory: ", [](const platform::PinnedEntry& p) {
        return create_one_directory(p.path());
    });
}

wire::AnswerTo<cm::FsUpload> fs_upload(const std::string& node, const cm::FsUpload& req) {
    // A view of the request's bytes, not a copy; the request outlives the call in which the lambda
    // runs.
    std::string_view data(reinterpret_cast<const char*>(req.data.data()), req.data.size());
    return on_path(node, req,
                   "failed to create file: ", [data](const platform::PinnedEntry& p) -> std::optional<std::string> {
                       // An upload of exactly kBinaryLimit bytes passes. A bad path is reported
                       // before the size, since this runs after the pin.
                       if (data.size() > kBinaryLimit) return too_large_text("file", data.size(), kBinaryLimit);
                       return write_new_file(p.path(), data);
                   });
}

wire::AnswerTo<cm::FsMove> fs_move(const std::string& node, const cm::FsMove& req) {
    for (const auto* p : {&req.from, &req.to})
        if (auto refusal = require_absolute_path(*p))
            return sm::FsActionError{node, req.request_id, std::move(*refusal)};
    auto fail = [&](std::string m) { return sm::FsActionError{node, req.request_id, std::move(m)}; };
    // A root has no parent folder to pin, so it is refused by name first.
    if (names_a_root(req.from)) return fail("cannot move a filesystem root");
    auto from = pin(req.from);
    if (!from) return fail(from.code == ENOENT ? "source does not exist" : "move failed: " + from.error);
    // Looked up without following: a dangling link exists and can be moved. The source is settled
    // before the destination is pinned, so with both wrong the client hears about the source.
    if (!entry_exists(from.path())) return fail("source does not exist");
    auto to = pin(req.to);
    if (!to) return fail("move failed: " + to.error);
    // Needed although the rename refuses a taken name too: where the file system cannot do that,
    // rename_no_replace falls back to a plain rename, which would replace the destination.
    if (entry_exists(to.path())) return fail(std::string(kAlreadyExists));
    // The text for a taken name is passed on as it is, so the client gets the same message whether
    // the name was found above or by the rename.
    if (auto failed = rename_no_replace(from.path(), to.path()))
        return fail(*failed == kAlreadyExists ? *failed : "move failed: " + *failed);
    return sm::FsActionResult{node, req.request_id, display_path(req.to)};
}

wire::AnswerTo<cm::FsCopy> fs_copy(const std::string& node, const cm::FsCopy& req) {
    for (const auto* p : {&req.from, &req.to})
        if (auto refusal = require_absolute_path(*p))
            return sm::FsActionError{node, req.request_id, std::move(*refusal)};
    auto fail = [&](std::string m) { return sm::FsActionError{node, req.request_id, std::move(m)}; };
    auto to = pin(req.to);
    if (!to) return fail("copy failed: " + to.error);
    // Tested before the source is opened, so a taken name costs nothing and leaves nothing behind.
    if (entry_exists(to.path())) return fail(std::string(kAlreadyExists));
    // The source is reached as the folders are, its last name too: another account's link there
    // leads the copy nowhere only root may read.
    platform::UniqueFd from;
    try {
        from = platform::open_entry_along_own_links(req.from);
    } catch (const platform::BeneathError& e) {
        return fail("source unavailable: " + e.message());
    }
    // Gets the open source and the open folder with a bare name, not paths, so neither is looked
    // up again from the root. `from` has to stay open until this returns.
    if (auto failed = copy_entry(from.get(), to.entry->folder.fd(), to.entry->name))
        return fail("copy failed: " + *failed);
    return sm::FsActionResult{node, req.request_id, display_path(req.to)};
}

// The path check comes before the root test because an empty path has no relative part either:
// without it, "" would be called a root. Its refusal is not reported at that point; on_path
// repeats the check and replies.
wire::AnswerTo<cm::FsDelete> fs_delete(const std::string& node, const cm::FsDelete& req) {
    // Before the path is pinned: a root has no folder to pin.
    if (!require_absolute_path(req.path) && names_a_root(req.path))
        return sm::FsActionError{node, req.request_id, "cannot delete a filesystem root"};
    return on_path(node, req, "path unavailable: ", [](const platform::PinnedEntry& p) -> std::optional<std::string> {
        struct stat st {};
        // Looks at the entry itself, so a link is deleted as a link, and a missing entry gets its
        // own message before any removal starts.
        if (::lstat(p.path().c_str(), &st) != 0) return "path unavailable: " + os_error_text(errno);
        try {
            // Removes by name relative to the pinned folder, one call for files and directories
            // alike.
            p.folder.remove_tree({p.name});
        } catch (const platform::BeneathError& e) {
            return "delete failed: " + e.message();
        }
        return std::nullopt;
    });
}

}  // namespace velk::host
