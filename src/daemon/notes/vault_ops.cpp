/*
 * Carries out the client's requests on the vault's files and folders and turns each result or
 * failure into a reply. An operation opens the vault anew, then maps the requested path with
 * resolve_existing_note if it must exist or ensure_parent_dir if it is a destination. Operations
 * that change the disk then pin the place with pin_in_vault and act through the pinned entry, so
 * checks on the path come before pinning and the change after it. Replies name notes relative to
 * the vault, while the changed list holds full paths for the caller. Nothing is kept in memory
 * between calls.
 */
#include "daemon/notes/vault_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <utf8proc.h>

#include "daemon/host/file_io.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "util/atomic_file.hpp"
#include "util/sha256.hpp"
#include "util/uuid.hpp"

namespace velk::notes {

namespace sm = wire::server_message;

namespace {

// Builds the error reply, which converts to the VaultReply of whichever operation returns it.
// Reads and write_note pass the path; the operations that carry a request id pass that instead.
// `changed` matters when an operation fails after it has already written something, as copy_note
// can.
VaultOutcome<sm::NoteError> fail(std::string message, std::optional<std::string> path = std::nullopt,
                                 std::optional<std::string> request_id = std::nullopt,
                                 std::vector<fs::path> changed = {}) {
    sm::NoteError e;
    e.message = std::move(message);
    e.path = std::move(path);
    e.request_id = std::move(request_id);
    return {std::move(e), std::move(changed)};
}

// Success reply shared by the operations that carry a request id, which goes back unchanged so
// that the client can match the answer.
VaultOutcome<sm::NoteActionResult> action(const std::string& request_id, std::string path,
                                          std::vector<fs::path> changed) {
    sm::NoteActionResult r;
    r.request_id = request_id;
    r.path = std::move(path);
    return {std::move(r), std::move(changed)};
}

// Gives a case-folded key for sorting, not for display: "Straße" and "STRASSE" both become
// "strasse". A name that isn't valid UTF-8 makes utf8proc return a negative count and is used as
// it stands.
std::string lowercase(const std::string& s) {
    utf8proc_uint8_t* out = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                          &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
    if (n < 0) return s;
    std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates the result with malloc, so it must be released with free once copied.
    std::free(out);
    return r;
}

std::optional<std::string> read_whole(const fs::path& p, std::string& error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::ostringstream ss;
    // An empty file sets the fail bit on `ss`, not on `in`, so it is read as an empty string and
    // not as an error.
    ss << in.rdbuf();
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return std::move(ss).str();
}

bool is_link(const fs::directory_entry& e) {
    std::error_code ec;
    return e.is_symlink(ec);
}

void walk_vault(const fs::path& root, const fs::path& dir, std::vector<wire::FsEntry>& out) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    struct Item {
        wire::FsEntry entry;
        std::string key;
    };
    std::vector<Item> items;
    // When increment fails, the iterator becomes the end iterator, so the entries gathered so far
    // are kept and listed.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& e = *it;
        std::string name = e.path().filename().string();
        // Names with a leading dot stay out of the list, the sync manifest among them. Links are
        // left out too, so the recursion can't run in a circle.
        if (name.starts_with(".") || is_link(e)) continue;
        std::error_code tec;
        bool is_dir = e.is_directory(tec);
        wire::FsEntry f;
        f.name = name;
        f.path = vault_relative_path(root, e.path());
        f.kind = is_dir ? wire::FsEntryKind::Dir : wire::FsEntryKind::File;
        f.size = is_dir ? 0 : e.file_size(tec);
        // On failure file_size returns the largest value of its type, which must not go out as a
        // size.
        if (tec) f.size = 0;
        items.push_back({std::move(f), lowercase(name)});
    }
    // The sort is stable, so names that fold to the same key keep the order in which the directory
    // gave them.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        bool ad = a.entry.kind == wire::FsEntryKind::Dir, bd = b.entry.kind == wire::FsEntryKind::Dir;
        if (ad != bd) return ad;
        return a.key < b.key;
    });
    for (auto& item : items) {
        bool is_dir = item.entry.kind == wire::FsEntryKind::Dir;
        // The kind and the path are taken before the entry is moved into `out`, which leaves
        // item.entry unusable for them.
        fs::path sub = root / item.entry.path;
        out.push_back(std::move(item.entry));
        if (is_dir) walk_vault(root, sub, out);
    }
}

// Writes `data` in place of `target` through a file unnamed until it takes the target's place: a
// crash leaves nothing beside the notes (a sibling of its own where the file system has no such
// files).
std::optional<std::string> replace_file(const fs::path& target, std::string_view data) {
    // Returns nullopt on success and the error text otherwise. The optional carries the
    // replacement from the first try to the second, so that a failed write and a failed rename
    // give different messages.
    std::optional<FileReplacement> next;
    try {
        next.emplace(target, 0666, "." + Uuid::new_v4().to_string() + ".tmp", FileReplacement::Mode::masked);
        next->write(data);
    } catch (const std::system_error& e) {
        return "failed to write temp file: " + e.code().message();
    }
    try {
        next->put_in_place(false);
    } catch (const std::system_error& e) {
        return "failed to rename temp file: " + e.code().message();
    }
    return std::nullopt;
}

// Follows links, so a link whose target is gone counts as absent. A status that can't be
// determined also gives false, so callers that create a file still rely on O_EXCL.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

// Copies the tree at `from` in the vault `root` to the pinned destination; `shown` names it in
// the list of what was written. A link to a file in the vault is copied as that file; any other
// link as the link itself: the copy must never show the vault's owner a file only the daemon
// could read, nor follow a folder link round in a circle.
std::optional<std::string> copy_vault_tree(const fs::path& root, fs::path from, const platform::PinnedEntry& to,
                                           const fs::path& shown, std::vector<fs::path>& copied) {
    std::error_code ec;
    // Looks at the entry itself and not through it, so that a link can be told from what it points
    // to.
    auto st = fs::symlink_status(from, ec);
    if (ec) return ec.message();
    try {
        if (fs::is_symlink(st)) {
            auto target = fs::canonical(from, ec);
            // A link is recreated as a link when its target is missing, lies outside the vault or
            // is not a regular file, a folder for instance.
            if (ec || !path_within(root, target) || !fs::is_regular_file(fs::symlink_status(target, ec))) {
                // The link text is taken over as it stands, so a relative target is then resolved
                // from the copy's own folder.
                to.folder.create_link({to.name}, fs::read_symlink(from).string());
                copied.push_back(shown);
                return std::nullopt;
            }
            // From here on the resolved file stands in for the link. The open below must get this
            // path, since O_NOFOLLOW would refuse the link itself.
            from = std::move(target);
            st = fs::symlink_status(from, ec);
        }
        if (!fs::is_directory(st)) {
            // Fails if the last part of the path has become a link since its status was read.
            platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!source) return std::string(std::strerror(errno));
            // A false result is reported as a name already taken, and the permissions come from
            // the source.
            if (!to.folder.create_file_from({to.name}, source.get(), static_cast<mode_t>(st.permissions())))
                return std::string(std::strerror(EEXIST));
            copied.push_back(shown);
            return std::nullopt;
        }
        // Folders are created but not added to `copied`: copying a folder with one note in it
        // lists just that note, and copying an empty folder lists nothing.
        to.folder.create_directories({to.name});
        // The children are created relative to the folder just made, not by a path looked up again
        // from the vault root. One entry serves the whole loop, with only its name changing.
        platform::PinnedEntry inside{to.folder.subdir({to.name}), {}};
        fs::directory_iterator it(from, ec);
        if (ec) return ec.message();
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return ec.message();
            inside.name = it->path().filename().string();
            // The source, the pinned destination and the shown path go down one level together. An
            // error ends the whole copy; what was written before it stays on disk and in `copied`.
            if (auto err = copy_vault_tree(root, from / inside.name, inside, shown / inside.name, copied)) return err;
        }
    } catch (const platform::BeneathError& e) {
        return e.message();
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop without
    // another pass, so its error has to be picked up here.
    if (ec) return ec.message();
    return std::nullopt;
}

}  // namespace

// Fails only if the vault can't be opened. Folders that can't be read merely show up without
// content.
VaultReply<Note::ListNotes> list_notes(const Dir& dir) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e);
    const auto& r = std::get<fs::path>(root);
    sm::NoteList list;
    list.vault_dir = r.string();
    walk_vault(r, r, list.entries);
    return {std::move(list), {}};
}

namespace {

// The resolved path goes along with the bytes, because the callers derive the reply's relative
// path, and for attachments the MIME type, from it.
struct ReadOutcome {
    fs::path file;
    std::string bytes;
};

// Common part of both reads: opens the vault, resolves the path, then checks type and size before
// loading anything. Errors come back as plain text, which the caller wraps with fail; `what` names
// the kind of file in the size message.
Result<ReadOutcome> read_limited(const Dir& dir, const std::string& path, std::uint64_t limit, const char* what) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return *e;
    auto file = resolve_existing_note(std::get<fs::path>(root), path);
    if (auto* e = error_of(file)) return *e;
    const auto& f = std::get<fs::path>(file);
    std::error_code ec;
    // Keeps out folders, and also pipes, on which a read could block.
    if (!fs::is_regular_file(f, ec)) return std::string("not a regular file");
    auto size = fs::file_size(f, ec);
    if (ec) return "stat failed: " + ec.message();
    // The limit itself is allowed: with a limit of 10, a note of 10 bytes is read and one of 11
    // gives "note too large (11 bytes; max 10)".
    if (size > limit)
        return std::string(what) + " too large (" + std::to_string(size) + " bytes; max " + std::to_string(limit) + ")";
    std::string err;
    auto bytes = read_whole(f, err);
    if (!bytes) return "read failed: " + err;
    return ReadOutcome{f, std::move(*bytes)};
}

}  // namespace

// The content goes out as text, so it has to be valid UTF-8; read_note_binary has no such demand.
// The hash in the reply is what a client can hand back to write_note as base_sha256.
VaultReply<Note::ReadNote> read_note(const Dir& dir, const std::string& path) {
    auto out = read_limited(dir, path, kMaxNoteBytes, "note");
    if (auto* e = error_of(out)) return fail(*e, path);
    auto& o = std::get<ReadOutcome>(out);
    // With no buffer and a size of 0, utf8proc only walks the text and counts. A negative result
    // means an invalid sequence.
    if (utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(o.bytes.data()),
                           static_cast<utf8proc_ssize_t>(o.bytes.size()), nullptr, 0,
                           static_cast<utf8proc_option_t>(0)) < 0)
        return fail("note is not valid UTF-8", path);
    auto root = std::get<fs::path>(open_notes_vault(dir));
    sm::NoteContent c;
    c.path = vault_relative_path(root, o.file);
    // The hash has to be taken before the next line moves the bytes away.
    c.sha256 = sha256_hex(o.bytes);
    c.content = std::move(o.bytes);
    return {std::move(c), {}};
}

// Serves a file of any content up to the attachment limit. The MIME type is chosen from the path,
// not from the bytes.
VaultReply<Note::ReadNoteBinary> read_note_binary(const Dir& dir, const std::string& path) {
    auto out = read_limited(dir, path, kMaxAttachmentBytes, "attachment");
    if (auto* e = error_of(out)) return fail(*e, path);
    auto& o = std::get<ReadOutcome>(out);
    auto root = std::get<fs::path>(open_notes_vault(dir));
    sm::NoteBinary b;
    b.path = vault_relative_path(root, o.file);
    b.sha256 = sha256_hex(o.bytes);
    b.mime = host::mime_type_for_path(o.file);
    b.data.assign(o.bytes.begin(), o.bytes.end());
    return {std::move(b), {}};
}

// Replaces a note, or creates it when no base is given. With base_sha256 the write goes ahead only
// if the file still has that hash: if the client read H1 and the disk now holds H2, the reply is a
// conflict that carries H2 and nothing is written. Without it, whatever is there is overwritten.
VaultReply<Note::WriteNote> write_note(const Dir& dir, const std::string& path, const std::string& content,
                                       const std::optional<std::string>& base_sha256) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, path);
    // Checked before the destination is mapped, so that content over the limit is turned away
    // early.
    if (content.size() > kMaxNoteBytes)
        return fail("content too large (" + std::to_string(content.size()) + " bytes; max " +
                        std::to_string(kMaxNoteBytes) + ")",
                    path);
    auto mapped = ensure_parent_dir(std::get<fs::path>(root), path);
    if (auto* e = error_of(mapped)) return fail(*e, path);
    const auto& [parent, target] = std::get<std::pair<fs::path, fs::path>>(mapped);
    if (base_sha256) {
        std::ifstream in(target, std::ios::binary);
        if (!in) {
            // A base was given but the note is gone, which is a conflict without a current hash
            // and not an error. A note that exists but can't be opened is an error, because its
            // hash can't be compared.
            if (errno == ENOENT || !exists_following(target)) {
                sm::NoteWriteConflict c;
                c.path = path;
                return {std::move(c), {}};
            }
            return fail("failed to read existing note: " + std::string(std::strerror(errno)), path);
        }
        std::ostringstream ss;
        ss << in.rdbuf();
        auto current = sha256_hex(ss.str());
        if (current != *base_sha256) {
            sm::NoteWriteConflict c;
            c.path = path;
            c.current_sha256 = current;
            return {std::move(c), {}};
        }
    }
    auto pinned = pin_in_vault(std::get<fs::path>(root), target);
    if (auto* e = error_of(pinned)) return fail(*e, path);
    const auto& in = std::get<platform::PinnedEntry>(pinned);
    // The write goes through the pinned path, while the reply and the changed list use `target`,
    // the path by which the vault knows the note.
    if (auto err = replace_file(in.path(), content)) return fail(*err, path);
    sm::NoteSaved s;
    s.path = vault_relative_path(std::get<fs::path>(root), target);
    s.sha256 = sha256_hex(content);
    return {std::move(s), {target}};
}

// Creates an empty note and never overwrites; content comes later through write_note.
VaultReply<Note::CreateNote> create_note(const Dir& dir, const std::string& path, const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    auto mapped = ensure_parent_dir(std::get<fs::path>(root), path);
    if (auto* e = error_of(mapped)) return fail(*e, std::nullopt, request_id);
    const auto& target = std::get<std::pair<fs::path, fs::path>>(mapped).second;
    if (exists_following(target)) return fail("a note already exists at that path", std::nullopt, request_id);
    auto pinned = pin_in_vault(std::get<fs::path>(root), target);
    if (auto* e = error_of(pinned)) return fail(*e, std::nullopt, request_id);
    // The check above gives the clearer message, but O_EXCL decides: it refuses a name taken in
    // the meantime, and a dangling link, which exists_following reports as absent.
    int fd = ::open(std::get<platform::PinnedEntry>(pinned).path().c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("failed to create note: " + std::string(std::strerror(errno)), std::nullopt, request_id);
    ::close(fd);
    return action(request_id, vault_relative_path(std::get<fs::path>(root), target), {target});
}

// Creates a new file from the uploaded bytes and, unlike write_note, refuses a path that is taken.
// Empty data skips the write loop and leaves an empty file.
VaultReply<Note::UploadNote> upload_note(const Dir& dir, const std::string& path, const wire::Bytes& data,
                                         const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    if (data.size() > kMaxAttachmentBytes)
        return fail("file too large (" + std::to_string(data.size()) + " bytes; max " +
                        std::to_string(kMaxAttachmentBytes) + ")",
                    std::nullopt, request_id);
    auto mapped = ensure_parent_dir(std::get<fs::path>(root), path);
    if (auto* e = error_of(mapped)) return fail(*e, std::nullopt, request_id);
    const auto& target = std::get<std::pair<fs::path, fs::path>>(mapped).second;
    if (exists_following(target)) return fail("a file already exists at that path", std::nullopt, request_id);
    auto pinned = pin_in_vault(std::get<fs::path>(root), target);
    if (auto* e = error_of(pinned)) return fail(*e, std::nullopt, request_id);
    const auto& in = std::get<platform::PinnedEntry>(pinned);
    int fd = ::open(in.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail("failed to create file: " + std::string(std::strerror(errno)), std::nullopt, request_id);
    std::size_t done = 0;
    // One write may take only part of the data: of 10 bytes the first call may accept 4, and the
    // next then starts at offset 4 with 6 left. An interrupted call is repeated.
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as a failure too, or the loop could go round forever without progress.
        if (n <= 0) {
            // The reason is saved before close and unlink, which may change errno. The partial
            // file is removed so that another try doesn't find the path taken.
            std::string err = n == 0 ? "write accepted no bytes" : std::strerror(errno);
            ::close(fd);
            ::unlink(in.path().c_str());
            return fail("failed to write file: " + err, std::nullopt, request_id);
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return action(request_id, vault_relative_path(std::get<fs::path>(root), target), {target});
}

// Deletes a note, or a folder with all it holds.
VaultReply<Note::DeleteNote> delete_note(const Dir& dir, const std::string& path, const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    const auto& r = std::get<fs::path>(root);
    auto found = resolve_existing_note(r, path);
    if (auto* e = error_of(found)) return fail(*e, std::nullopt, request_id);
    const auto& f = std::get<fs::path>(found);
    // A request path can resolve to the vault itself, and remove_tree would then take every note.
    if (f == r) return fail("cannot delete the vault root", std::nullopt, request_id);
    auto pinned = pin_in_vault(r, f);
    if (auto* e = error_of(pinned)) return fail(*e, std::nullopt, request_id);
    const auto& in = std::get<platform::PinnedEntry>(pinned);
    try {
        in.folder.remove_tree({in.name});
    } catch (const platform::BeneathError& e) {
        return fail("failed to delete note: " + e.message(), std::nullopt, request_id);
    }
    // Only the top path is reported, even when a whole folder went; the caller gets no list of its
    // content.
    return action(request_id, vault_relative_path(r, f), {f});
}

// Moves a note or folder within the vault. The changed list holds the old path first, then the new
// one.
VaultReply<Note::RenameNote> rename_note(const Dir& dir, const std::string& from, const std::string& to,
                                         const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    const auto& r = std::get<fs::path>(root);
    auto source = resolve_existing_note(r, from);
    if (auto* e = error_of(source)) return fail(*e, std::nullopt, request_id);
    const auto& src = std::get<fs::path>(source);
    if (src == r) return fail("cannot rename the vault root", std::nullopt, request_id);
    auto mapped = ensure_parent_dir(r, to);
    if (auto* e = error_of(mapped)) return fail(*e, std::nullopt, request_id);
    const auto& target = std::get<std::pair<fs::path, fs::path>>(mapped).second;
    std::error_code ec;
    // Looks at the link itself, so a dangling link counts as taken; canonical then fails on it and
    // the rename is refused. An existing destination passes only if it resolves to the source, as
    // when a note is renamed to its own path.
    if (fs::exists(fs::symlink_status(target, ec))) {
        auto canon = fs::canonical(target, ec);
        if (ec || canon != src) return fail("destination already exists", std::nullopt, request_id);
    }
    auto pinned_src = pin_in_vault(r, src);
    if (auto* e = error_of(pinned_src)) return fail(*e, std::nullopt, request_id);
    auto pinned_target = pin_in_vault(r, target);
    if (auto* e = error_of(pinned_target)) return fail(*e, std::nullopt, request_id);
    // On POSIX systems rename replaces an existing file without a word, which is why the
    // destination is checked first.
    fs::rename(std::get<platform::PinnedEntry>(pinned_src).path(),
               std::get<platform::PinnedEntry>(pinned_target).path(), ec);
    if (ec) return fail("failed to rename note: " + ec.message(), std::nullopt, request_id);
    return action(request_id, vault_relative_path(r, target), {src, target});
}

// Copies a note or a whole folder. Unlike a rename, a copy onto the source's own path is refused,
// as is one onto anything else that exists.
VaultReply<Note::CopyNote> copy_note(const Dir& dir, const std::string& from, const std::string& to,
                                     const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    const auto& r = std::get<fs::path>(root);
    auto source = resolve_existing_note(r, from);
    if (auto* e = error_of(source)) return fail(*e, std::nullopt, request_id);
    const auto& src = std::get<fs::path>(source);
    if (src == r) return fail("cannot copy the vault root", std::nullopt, request_id);
    auto mapped = ensure_parent_dir(r, to);
    if (auto* e = error_of(mapped)) return fail(*e, std::nullopt, request_id);
    const auto& target = std::get<std::pair<fs::path, fs::path>>(mapped).second;
    std::error_code ec;
    // A dangling link at the destination also counts as existing, because the link is not
    // followed.
    if (fs::exists(fs::symlink_status(target, ec))) return fail("destination already exists", std::nullopt, request_id);
    // A copy into its own source folder would never end.
    if (path_within(src, target))
        return fail("failed to copy note: destination lies inside the source", std::nullopt, request_id);
    auto pinned = pin_in_vault(r, target);
    if (auto* e = error_of(pinned)) return fail(*e, std::nullopt, request_id);
    std::vector<fs::path> copied;
    // A folder copy can fail halfway. The paths already written go along with the error, so the
    // caller still learns of the files that are now in the vault.
    if (auto err = copy_vault_tree(r, src, std::get<platform::PinnedEntry>(pinned), target, copied))
        return fail("failed to copy note: " + *err, std::nullopt, request_id, std::move(copied));
    return action(request_id, vault_relative_path(r, target), std::move(copied));
}

// Refuses a path that holds anything already, a dangling link included, instead of treating an
// existing folder as success.
VaultReply<Note::CreateFolder> create_folder(const Dir& dir, const std::string& path, const std::string& request_id) {
    auto root = open_notes_vault(dir);
    if (auto* e = error_of(root)) return fail(*e, std::nullopt, request_id);
    auto mapped = ensure_parent_dir(std::get<fs::path>(root), path);
    if (auto* e = error_of(mapped)) return fail(*e, std::nullopt, request_id);
    const auto& target = std::get<std::pair<fs::path, fs::path>>(mapped).second;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec)))
        return fail("a file or folder already exists at that path", std::nullopt, request_id);
    auto pinned = pin_in_vault(std::get<fs::path>(root), target);
    if (auto* e = error_of(pinned)) return fail(*e, std::nullopt, request_id);
    const auto& in = std::get<platform::PinnedEntry>(pinned);
    try {
        in.folder.create_directories({in.name});
    } catch (const platform::BeneathError& e) {
        return fail("failed to create folder: " + e.message(), std::nullopt, request_id);
    }
    // The changed list stays empty, in line with copy_note, which reports files and links but not
    // folders.
    return action(request_id, vault_relative_path(std::get<fs::path>(root), target), {});
}

}  // namespace velk::notes
