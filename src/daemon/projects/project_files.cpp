/*
 * Answers client requests to read, list, write, create, upload, move, copy and delete entries
 * inside a project's folder. Each request opens the project root, resolves the client's path
 * against it to a canonical location, and then reaches that location through handles, so the file
 * operation works on what was resolved and not on the client's text. Existing files and folders to
 * be read go through `locate` or `reach`; entries to be made, renamed or removed go through their
 * pinned parent folder. No state is kept between requests. Expected failures come back as answers:
 * reads, listings and writes name the path, chunks and entry operations carry the request id.
 */
#include "daemon/projects/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "daemon/config/text_file.hpp"
#include "daemon/host/entry_copy.hpp"
#include "daemon/host/file_io.hpp"
#include "daemon/host/fs_handlers.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/projects/project_paths.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "wire/listing_order.hpp"
#include "wire/request_rules.hpp"

namespace velk::projects {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

namespace {

wire::Bytes to_bytes(const std::string& s) { return wire::Bytes(s.begin(), s.end()); }

sm::ProjectFileError file_error(const Uuid& id, const std::string& path, std::string message) {
    return sm::ProjectFileError{id, path, std::move(message)};
}
sm::ProjectFsActionError action_error(const Uuid& id, const std::string& request_id, std::string message) {
    return sm::ProjectFsActionError{id, request_id, std::move(message)};
}

// The project's folder, opened and held to its owner; the locations of a request are resolved
// against it.
host::Resolved<OpenRoot> open_root(const ProjectRoot& root) { return projects::open_root(root.dir, root.owner); }

host::Resolved<fs::path> resolve_project_path(const OpenRoot& root, std::string_view client_path) {
    return projects::resolve_project_path(root.canonical.string(), client_path);
}

host::Resolved<ParentTarget> resolve_project_parent(const OpenRoot& root, std::string_view client_path) {
    return projects::resolve_project_parent(root.canonical.string(), client_path);
}

// An existing location of the project, resolved and then reached through handles (`reach`).
struct Located {
    fs::path location;  // canonical
    std::string path;   // what the kernel is given
    // Filled by `reach` together with `path`. Keep the whole struct while `path` is in use, so
    // that the handle stays open for as long as the path is needed.
    std::optional<platform::PinnedEntry> pinned;
};
// Two steps that fail separately: resolving decides which location the client means, reaching
// opens the way to it. Either error text is passed on unchanged to the caller's answer.
host::Resolved<Located> locate(const OpenRoot& root, std::string_view client_path) {
    auto location = resolve_project_path(root, client_path);
    if (!location) return host::Resolved<Located>::fail(std::move(location.error));
    Located out{*location.value, {}, std::nullopt};
    auto reached = reach(root, out.location, out.pinned);
    if (!reached) return host::Resolved<Located>::fail(std::move(reached.error));
    out.path = std::move(*reached.value);
    return host::Resolved<Located>{std::move(out), {}};
}

}  // namespace

std::string project_not_found(const Uuid& id) { return "project " + id.to_string() + " not found"; }

// The checks run from cheap to specific: size limit while reading, then binary content, then
// UTF-8, so a binary file is reported as such and not as badly encoded text.
wire::AnswerTo<cm::ReadProjectFile> read_project_file(const Root& root, const cm::ReadProjectFile& req) {
    if (!root) return file_error(req.project_id, req.path, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return file_error(req.project_id, req.path, opened.error);
    auto found = locate(*opened.value, req.path);
    if (!found) return file_error(req.project_id, req.path, found.error);
    auto file = host::read_whole_file(found.value->path, host::kTextLimit, true);
    if (file.error) return file_error(req.project_id, req.path, *file.error);
    if (host::looks_binary(file.data)) return file_error(req.project_id, req.path, "binary file");
    if (!is_valid_utf8(file.data)) return file_error(req.project_id, req.path, "file is not valid UTF-8");
    // Hashed before `file.data` is moved into the answer; afterwards its content could no longer
    // be relied on.
    std::string sha = sha256_hex(file.data);
    // The answer names the resolved location, which can differ from the requested path: if `a.txt`
    // links to `docs/b.txt`, a request for `a.txt` is answered with `docs/b.txt`.
    return sm::ProjectFileContent{req.project_id, project_relative_path(opened.value->canonical, found.value->location),
                                  std::move(file.data), std::move(sha)};
}

wire::AnswerTo<cm::ReadProjectFileBinary> read_project_file_binary(const Root& root,
                                                                   const cm::ReadProjectFileBinary& req) {
    if (!root) return file_error(req.project_id, req.path, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return file_error(req.project_id, req.path, opened.error);
    auto found = locate(*opened.value, req.path);
    if (!found) return file_error(req.project_id, req.path, found.error);
    // Follows the same route as the text read but with its own size limit and without the binary
    // and UTF-8 checks, since the content travels as bytes.
    auto file = host::read_whole_file(found.value->path, host::kBinaryLimit, true);
    if (file.error) return file_error(req.project_id, req.path, *file.error);
    sm::ProjectFileBinary out;
    out.project_id = req.project_id;
    out.path = project_relative_path(opened.value->canonical, found.value->location);
    // Derived from the resolved location, so a request through a link gets the type of the
    // target's name.
    out.mime = host::mime_type_for_path(found.value->location);
    out.sha256 = sha256_hex(file.data);
    out.data = to_bytes(file.data);
    return out;
}

// Every chunk resolves and opens the file afresh, so nothing is held open between requests and the
// file may change from one chunk to the next. The answer repeats the offset and gives the total
// size and end flag: a client that got 1000 bytes at offset 2000 asks next for offset 3000, until
// `eof`.
wire::AnswerTo<cm::ReadProjectFileChunk> read_project_file_chunk(const Root& root,
                                                                 const cm::ReadProjectFileChunk& req) {
    if (!root) return sm::ProjectFileChunkError{req.request_id, project_not_found(req.project_id)};
    auto opened = open_root(*root);
    if (!opened) return sm::ProjectFileChunkError{req.request_id, opened.error};
    auto found = locate(*opened.value, req.path);
    if (!found) return sm::ProjectFileChunkError{req.request_id, found.error};
    auto chunk = host::read_chunk(found.value->path, req.offset, req.len, true);
    if (chunk.error) return sm::ProjectFileChunkError{req.request_id, *chunk.error};
    return sm::ProjectFileChunk{req.request_id, to_bytes(chunk.data), req.offset, chunk.total_size, chunk.eof};
}

wire::AnswerTo<cm::ListProjectFiles> list_project_files(const Root& root, const cm::ListProjectFiles& req) {
    // An absent path is handled as an empty one, also in the error answers.
    const std::string asked = req.path.value_or("");
    if (!root) return file_error(req.project_id, asked, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return file_error(req.project_id, asked, opened.error);
    auto found = locate(*opened.value, asked);
    if (!found) return file_error(req.project_id, asked, found.error);
    // The folder itself, not a link put in its place since it was resolved.
    platform::UniqueFd folder(::open(found.value->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // `O_DIRECTORY` makes the open fail with ENOTDIR on a plain file, and `O_NOFOLLOW` refuses
        // a link; both mean the same to the client.
        if (errno == ENOTDIR || errno == ELOOP) return file_error(req.project_id, asked, "not a directory");
        return file_error(req.project_id, asked, "read_dir failed: " + host::os_error_text(errno));
    }
    // `fdopendir` takes over the descriptor it is given, so the stream gets a duplicate and
    // `folder` stays valid for the `fstatat` calls in the loop.
    const int listed_fd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, host::DirCloser> dir(listed_fd < 0 ? nullptr : ::fdopendir(listed_fd));
    if (!dir) {
        // Saved first because `close` may overwrite errno. The duplicate is closed by hand since a
        // failed `fdopendir` does not take ownership; a negative value means the duplication
        // itself failed.
        const int err = errno;
        if (listed_fd >= 0) ::close(listed_fd);
        return file_error(req.project_id, asked, "read_dir failed: " + host::os_error_text(err));
    }
    const fs::path& canon_root = opened.value->canonical;
    const fs::path& location = found.value->location;
    std::vector<wire::FsEntry> entries;
    while (dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        // Leaves out an entry named `.git` in whichever folder is listed, be it a directory or a
        // file; other dot names are listed.
        if (name == "." || name == ".." || name == ".git") continue;
        struct stat est {};
        // Looks at the entry itself, so a link is reported as a link even when its target is
        // missing. An entry that vanished since `readdir` is left out instead of failing the whole
        // listing.
        if (::fstatat(folder.get(), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        wire::FsEntry entry;
        entry.name = project_display_path(name);
        entry.path = project_relative_path(canon_root, location / e->d_name);
        if (S_ISLNK(est.st_mode)) {
            entry.kind = wire::FsEntryKind::Symlink;
        } else if (S_ISDIR(est.st_mode)) {
            entry.kind = wire::FsEntryKind::Dir;
        } else {
            // Also covers whatever is neither link nor directory, such as a socket or FIFO. Size
            // is set only in this branch.
            entry.kind = wire::FsEntryKind::File;
            entry.size = static_cast<std::uint64_t>(est.st_size);
        }
        entries.push_back(std::move(entry));
    }
    // Entries that the order treats as equal keep the sequence in which `readdir` gave them.
    std::stable_sort(entries.begin(), entries.end(), wire::project_file_order);
    return sm::ProjectFileList{req.project_id, project_relative_path(canon_root, location), std::move(entries)};
}

wire::AnswerTo<cm::WriteProjectFile> write_project_file(const Root& root, const cm::WriteProjectFile& req) {
    if (!root) return file_error(req.project_id, req.path, project_not_found(req.project_id));
    constexpr auto limit = wire::client_message_cap_bytes(wire::ClientMessageKind::WriteProjectFile);
    // The content alone may be as large as the cap for the whole message kind; anything above it
    // is refused before the file system is touched.
    if (req.content.size() > limit)
        return file_error(req.project_id, req.path, host::too_large_text("content", req.content.size(), limit));
    auto opened = open_root(*root);
    if (!opened) return file_error(req.project_id, req.path, opened.error);
    // Resolves the parent rather than the file, because the file may not exist yet.
    auto target = resolve_project_parent(*opened.value, req.path);
    if (!target) return file_error(req.project_id, req.path, target.error);
    auto pinned = pin_target(*opened.value, target.value->target);
    if (!pinned) return file_error(req.project_id, req.path, pinned.error);
    // `base_sha256` is the client's idea of the current content. On a mismatch the outcome is a
    // conflict, whose hash goes back to the client in place of an error text.
    auto saved = host::save_text_file(pinned.value->path(), req.content, req.base_sha256);
    switch (saved.kind) {
        case host::SaveOutcome::Kind::conflict:
            return sm::ProjectFileWriteConflict{req.project_id, req.path, std::move(saved.sha256)};
        case host::SaveOutcome::Kind::error: return file_error(req.project_id, req.path, std::move(saved.message));
        // Only a successful save leaves the switch; the other outcomes have returned by then.
        case host::SaveOutcome::Kind::saved: break;
    }
    return sm::ProjectFileSaved{req.project_id, project_relative_path(target.value->root, target.value->target),
                                std::move(saved.sha256)};
}

namespace {

// The shared shape of the entry operations on one new location.
template <typename Req, typename Op>
wire::AnswerTo<Req> on_new_entry(const Root& root, const Req& req, Op op) {
    if (!root) return action_error(req.project_id, req.request_id, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return action_error(req.project_id, req.request_id, opened.error);
    auto target = resolve_project_parent(*opened.value, req.path);
    if (!target) return action_error(req.project_id, req.request_id, target.error);
    auto pinned = pin_target(*opened.value, target.value->target);
    if (!pinned) return action_error(req.project_id, req.request_id, pinned.error);
    if (auto failed = op(fs::path(pinned.value->path())))
        return action_error(req.project_id, req.request_id, std::move(*failed));
    return sm::ProjectFsActionResult{req.project_id, req.request_id,
                                     project_relative_path(target.value->root, target.value->target)};
}

}  // namespace

wire::AnswerTo<cm::CreateProjectFile> create_project_file(const Root& root, const cm::CreateProjectFile& req) {
    return on_new_entry(root, req, [](const fs::path& p) { return host::create_empty_file(p); });
}

wire::AnswerTo<cm::CreateProjectDirectory> create_project_directory(const Root& root,
                                                                    const cm::CreateProjectDirectory& req) {
    return on_new_entry(root, req, [](const fs::path& p) { return host::create_one_directory(p); });
}

wire::AnswerTo<cm::UploadProjectFile> upload_project_file(const Root& root, const cm::UploadProjectFile& req) {
    // `on_new_entry` checks this too, but doing it here first makes an unknown project win over an
    // oversized upload.
    if (!root) return action_error(req.project_id, req.request_id, project_not_found(req.project_id));
    constexpr auto limit = wire::client_message_cap_bytes(wire::ClientMessageKind::UploadProjectFile);
    if (req.data.size() > limit)
        return action_error(req.project_id, req.request_id, host::too_large_text("file", req.data.size(), limit));
    // A view into the request, not a copy. That holds because `on_new_entry` runs the operation
    // before it returns, while `req` is still alive.
    std::string_view data(reinterpret_cast<const char*>(req.data.data()), req.data.size());
    return on_new_entry(root, req, [data](const fs::path& p) { return host::write_new_file(p, data); });
}

namespace {

// The two source paths differ only when links are involved: with `cur` linking to `v2`, a request
// for `cur` gives `from` ending in `v2` and `from_entry` ending in `cur`. A copy therefore
// duplicates the content of `v2`, while a move renames `cur` and leaves `v2` in place.
struct SourceDest {
    fs::path root;
    fs::path from;        // canonical: what a copy reads
    fs::path from_entry;  // the entry itself (a link stays a link): what a move renames
    fs::path to;
};

// The entry a client path names, not followed when it is a link: its parent resolved inside the
// project. A move or delete of a link acts on the link, never on what it points to.
std::variant<fs::path, std::string> entry_itself(const OpenRoot& root, const std::string& path) {
    // Only the parent is resolved and the last name is kept as it stands, which is what keeps a
    // link from being followed.
    auto entry = resolve_project_parent(root, path);
    if (!entry) return entry.error;
    return entry.value->target;
}

// Resolves `from` (existing, not the root) and `to` (new), and refuses an occupied destination.
std::variant<SourceDest, std::string> source_and_destination(const OpenRoot& root, const std::string& from,
                                                             const std::string& to, const char* root_refusal) {
    auto source = resolve_project_path(root, from);
    if (!source) return source.error;
    auto dest = resolve_project_parent(root, to);
    if (!dest) return dest.error;
    // Compares resolved paths, so each spelling of the root is caught, and so is a link inside the
    // project that points back to it.
    if (*source.value == dest.value->root) return std::string(root_refusal);
    // An early answer for the common case. The destination can still appear afterwards, so a move
    // relies on the rename itself refusing to replace.
    if (host::entry_exists(dest.value->target)) return std::string(host::kAlreadyExists);
    auto entry = entry_itself(root, from);
    if (auto* msg = std::get_if<std::string>(&entry)) return *msg;
    return SourceDest{dest.value->root, *source.value, std::get<fs::path>(entry), dest.value->target};
}

}  // namespace

wire::AnswerTo<cm::MoveProjectEntry> move_project_entry(const Root& root, const cm::MoveProjectEntry& req) {
    if (!root) return action_error(req.project_id, req.request_id, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return action_error(req.project_id, req.request_id, opened.error);
    auto resolved = source_and_destination(*opened.value, req.from, req.to, "cannot move the project root itself");
    if (auto* msg = std::get_if<std::string>(&resolved)) return action_error(req.project_id, req.request_id, *msg);
    auto& sd = std::get<SourceDest>(resolved);
    auto from = pin_target(*opened.value, sd.from_entry);
    auto to = pin_target(*opened.value, sd.to);
    // Both ends are pinned before either is checked; if both failed, the source's error is the one
    // reported.
    if (!from || !to) return action_error(req.project_id, req.request_id, from ? to.error : from.error);
    if (auto failed = host::rename_no_replace(from.value->path(), to.value->path())) {
        // An occupied destination gets the same bare text whether the earlier check or the rename
        // found it; other errors get the prefix.
        std::string message = *failed == host::kAlreadyExists ? *failed : "move failed: " + *failed;
        return action_error(req.project_id, req.request_id, std::move(message));
    }
    return sm::ProjectFsActionResult{req.project_id, req.request_id, project_relative_path(sd.root, sd.to)};
}

wire::AnswerTo<cm::CopyProjectEntry> copy_project_entry(const Root& root, const cm::CopyProjectEntry& req) {
    if (!root) return action_error(req.project_id, req.request_id, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return action_error(req.project_id, req.request_id, opened.error);
    auto resolved = source_and_destination(*opened.value, req.from, req.to, "cannot copy the project root itself");
    if (auto* msg = std::get_if<std::string>(&resolved)) return action_error(req.project_id, req.request_id, *msg);
    auto& sd = std::get<SourceDest>(resolved);
    // Declared in this scope so that the handle is still open when the source is opened through
    // the path `reach` returned.
    std::optional<platform::PinnedEntry> pinned_from;
    auto from = reach(*opened.value, sd.from, pinned_from);
    if (!from) return action_error(req.project_id, req.request_id, from.error);
    // The resolved source is canonical: a link in its place now was put there since.
    platform::UniqueFd source(::open(from.value->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!source)
        return action_error(req.project_id, req.request_id, "source unavailable: " + host::os_error_text(errno));
    auto to = pin_target(*opened.value, sd.to);
    if (!to) return action_error(req.project_id, req.request_id, to.error);
    // The copy works from the open source descriptor and from the destination's folder descriptor
    // plus a name, so neither end is looked up again by its full path.
    if (auto failed = host::copy_entry(source.get(), to.value->folder.fd(), to.value->name))
        return action_error(req.project_id, req.request_id, "copy failed: " + *failed);
    return sm::ProjectFsActionResult{req.project_id, req.request_id, project_relative_path(sd.root, sd.to)};
}

wire::AnswerTo<cm::DeleteProjectEntry> delete_project_entry(const Root& root, const cm::DeleteProjectEntry& req) {
    if (!root) return action_error(req.project_id, req.request_id, project_not_found(req.project_id));
    auto opened = open_root(*root);
    if (!opened) return action_error(req.project_id, req.request_id, opened.error);
    // Used only to refuse the root. What gets deleted is the entry itself, found separately below:
    // for a link to `docs` the link goes and `docs` stays.
    auto location = resolve_project_path(*opened.value, req.path);
    if (!location) return action_error(req.project_id, req.request_id, location.error);
    const fs::path& canon_root = opened.value->canonical;
    if (*location.value == canon_root)
        return action_error(req.project_id, req.request_id, "cannot delete the project root");
    auto entry = entry_itself(*opened.value, req.path);
    if (auto* msg = std::get_if<std::string>(&entry)) return action_error(req.project_id, req.request_id, *msg);
    const fs::path& victim = std::get<fs::path>(entry);
    std::string path = project_relative_path(canon_root, victim);
    auto pinned = pin_target(*opened.value, victim);
    if (!pinned) return action_error(req.project_id, req.request_id, pinned.error);
    struct stat st {};
    // Answers a missing entry with its own message before any removal starts. Since links are not
    // followed, one with a missing target counts as present and can be deleted.
    if (::fstatat(pinned.value->folder.fd(), pinned.value->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return action_error(req.project_id, req.request_id, "path unavailable: " + host::os_error_text(errno));
    try {
        // Removal reports failure by throwing, unlike the host helpers above that return a
        // message, so it is turned into an answer here.
        pinned.value->folder.remove_tree({pinned.value->name});
    } catch (const platform::BeneathError& e) {
        return action_error(req.project_id, req.request_id, "delete failed: " + e.message());
    }
    return sm::ProjectFsActionResult{req.project_id, req.request_id, std::move(path)};
}

}  // namespace velk::projects
