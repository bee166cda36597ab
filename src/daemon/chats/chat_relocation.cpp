/*
 * Moves a chat workspace out of the daemon's data directory into the home of its run-as user, and
 * checks that such a user can reach a directory. All conditions are tested before anything changes
 * on disk; then a free name is chosen, the tree is renamed or copied, and ownership is handed over
 * last. Work inside the home goes through directory handles rather than full paths, which serve
 * for messages and the returned value.
 */
#include "daemon/chats/chat_relocation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/beneath_dir.hpp"
#include "platform/user_access.hpp"
#include "util/error.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeFolder = "velk-chats";

platform::UserIdentity require_account(const std::string& user) {
    auto account = platform::lookup_user_identity(user);
    if (!account) throw Error("run-as user '" + user + "' does not exist on this machine");
    return *account;
}

// Copies the tree at `from` (the daemon's own) to `to` beneath `dir`, links as links.
void copy_tree(const fs::path& from, const platform::BeneathDir& dir, const platform::Components& to) {
    // Created before the loop so that an empty directory is copied too.
    dir.create_directories(to);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        auto names = to;
        names.push_back(it->path().filename().string());
        // The status is that of the entry itself, so a link to a directory is recreated as a link
        // and never descended into, which also rules out endless loops.
        const auto st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_symlink(st)) {
            dir.create_link(names, fs::read_symlink(it->path()).string());
        } else if (fs::is_directory(st)) {
            copy_tree(it->path(), dir, names);
        } else if (fs::is_regular_file(st)) {
            // O_NOFOLLOW makes the open fail if the entry was replaced by a link after its status
            // was read.
            platform::UniqueFd source(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!source) throw std::system_error(errno, std::generic_category(), it->path().string());
            if (!dir.create_file_from(names, source.get(), static_cast<mode_t>(st.permissions())))
                throw std::system_error(EEXIST, std::generic_category(), it->path().string());
        }
    }
    // Listing errors end the loop quietly through ec; throwing here keeps a partly read directory
    // from passing as a complete copy, after which the original would be deleted.
    if (ec) throw std::system_error(ec, from.string());
}

// Moves the workspace to `name` in `parent`, never onto an entry already there.
void move_tree(const fs::path& from, const platform::BeneathDir& parent, const std::string& name,
               const fs::path& shown) {
    // RENAME_NOREPLACE makes the kernel refuse an existing target, which covers a name taken after
    // the caller looked for a free one. Only EXDEV leads on to the copy.
    if (::renameat2(AT_FDCWD, from.c_str(), parent.fd(), name.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EXDEV)
        throw Error::with_context("failed to move chat workspace to " + shown.string(),
                                  std::system_error(errno, std::generic_category()));
    // Another file system: copied whole before the original goes, so a failure loses nothing.
    try {
        copy_tree(from, parent, {name});
    } catch (const std::exception& e) {
        // Removes the partial copy; a failure to do so is swallowed so that the copy's own error
        // is the one reported.
        try {
            parent.remove_tree({name});
        } catch (const std::exception&) {
        }
        throw Error::with_context("failed to copy chat workspace to " + shown.string(), e);
    }
    // The copy is complete by now, so an original that can't be fully removed does not fail the
    // move.
    std::error_code ec;
    fs::remove_all(from, ec);
}

}  // namespace

// Compares whole path components, not characters: with root /data, /data/chats/a is inside, /data
// is not, and /database is not because its component differs from "data".
bool strictly_inside(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

std::optional<std::string> move_workspace_into_user_home(const std::string& workspace_dir, const fs::path& data_dir,
                                                         const std::string& user) {
    std::error_code ec;
    // Both paths are resolved first, so that links or ".." in either can't distort the comparison
    // below.
    const fs::path root = fs::weakly_canonical(data_dir, ec);
    if (ec) return std::nullopt;
    const fs::path workspace = fs::weakly_canonical(fs::path(workspace_dir), ec);
    if (ec || !strictly_inside(workspace, root) || !fs::is_directory(fs::symlink_status(workspace, ec)))
        return std::nullopt;

    const auto account = require_account(user);
    if (!account.home || !fs::is_directory(*account.home, ec))
        throw Error("cannot move the chat workspace into the home of run-as user '" + user +
                    "': it has no home directory");
    if (auto blocked = platform::first_unreachable(account, *account.home, platform::kMaySearch))
        throw Error("run-as user '" + user + "' cannot reach " + blocked->string() +
                    ", so the chat workspace cannot be moved into its home");

    // The home is the account's: nothing in it is reached through a link it may have planted, and
    // what lands there is the account's.
    const platform::FileOwner owner{account.uid, account.gid};
    // Giving files to another account takes root; without it, both ownership steps are skipped.
    const bool privileged = ::geteuid() == 0;
    const fs::path parent_path = *account.home / kHomeFolder;
    std::optional<platform::BeneathDir> parent;
    try {
        auto home = platform::BeneathDir::open(*account.home);
        if (privileged) home.give_created_to(owner);
        parent.emplace(home.subdir({kHomeFolder}, true));
    } catch (const platform::BeneathError& e) {
        throw Error("failed to create " + parent_path.string() + ": " + e.message());
    }
    // A free name: the workspace's own, else with "-2", "-3"... appended.
    std::string name = workspace.filename().string();
    // Links are not followed, so even a dangling link counts as a taken name. If "chat" and
    // "chat-2" exist, the loop ends at "chat-3".
    struct stat st {};
    for (int n = 2; ::fstatat(parent->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n)
        name = workspace.filename().string() + "-" + std::to_string(n);
    const fs::path destination = parent_path / name;
    move_tree(workspace, *parent, name, destination);
    // A rename keeps the old owner, so the whole tree is handed over once it is in place. A
    // failure here throws with the workspace already at its destination.
    if (privileged) {
        try {
            parent->subdir({name}).give_tree_to(owner);
        } catch (const platform::BeneathError& e) {
            throw Error("failed to give " + destination.string() + " to user " + account.name + ": " + e.message());
        }
    }
    return destination.string();
}

// Returns quietly on success; otherwise the error names the path that blocks the user, which may
// differ from `dir`.
void require_user_can_reach(const std::string& user, const std::string& dir) {
    const auto account = require_account(user);
    if (auto blocked = platform::first_unreachable(account, dir, platform::kMayRead | platform::kMayWrite))
        throw Error("run-as user '" + user + "' cannot reach the chat workspace " + dir + " (blocked at " +
                    blocked->string() + ")");
}

}  // namespace velk::chats
