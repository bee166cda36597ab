/*
 * Remembers for each project which folder its path named and who owned it, and opens project
 * folders against that record. Learning, recalling or first asking for a project opens the folder,
 * reads owner and identity from the open descriptor and stores them through one shared step.
 * Changes made that way are then passed to the keeper, if one is set. The state mutex guards the
 * map and is never held while a folder is opened or the keeper runs.
 */
#include "daemon/core/project_roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk {

namespace {

// The folder `dir` names now, reached as every file action reaches it; nothing when it cannot be
// opened, with the reason in `err`.
std::optional<platform::BeneathDir> open_folder(const std::string& dir, int& err) {
    try {
        // The empty owner skips the ownership check, so this opens whatever folder is there now,
        // whoever owns it.
        return open_project_folder(dir, RecordedOwner{});
    } catch (const platform::BeneathError& e) {
        err = e.code();
        return std::nullopt;
    }
}

uid_t owner_of(const platform::BeneathDir& dir) {
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) throw platform::BeneathError(errno, platform::beneath_error_text(errno));
    return st.st_uid;
}

}  // namespace

// Root and the daemon's own user count as one owner, while any other uid must match exactly. With
// the daemon running as 1000, a record of 0 accepts 1000 and the reverse, but a record of 1001
// accepts only 1001.
bool owner_stands_for(uid_t recorded, uid_t uid) {
    if (recorded == uid) return true;
    const uid_t self = ::geteuid();
    return (recorded == 0 || recorded == self) && (uid == 0 || uid == self);
}

platform::BeneathDir open_project_folder(const std::string& dir, const RecordedOwner& owner) {
    std::error_code ec;
    const auto path = std::filesystem::absolute(dir, ec);
    if (ec) throw platform::BeneathError(ec.value(), platform::beneath_error_text(ec.value()));
    auto folder = platform::BeneathDir::open_along_own_links(path);
    // The owner is read from the folder already opened, so a path switched afterwards cannot
    // change which folder was checked.
    if (owner.uid && !owner_stands_for(*owner.uid, owner_of(folder))) throw Error(project_root_replaced(dir));
    return folder;
}

void ProjectRoots::keep_with(std::shared_ptr<ProjectRootKeeper> keeper, const std::vector<KnownProjectRoot>& kept) {
    std::lock_guard lock(state_->mutex);
    state_->keeper = std::move(keeper);
    for (const auto& k : kept) state_->known.insert_or_assign(k.project, Known{k.dir, k.owner, k.identity});
}

void ProjectRoots::keep_current(const Uuid& project) const {
    // Held across both the read and the keeper's call, so concurrent saves go one at a time and
    // each writes the record as it stands then; the last one written is the newest. It is taken
    // before the state mutex, and that order must hold everywhere.
    std::lock_guard keeping(state_->keeping);
    std::shared_ptr<ProjectRootKeeper> keeper;
    std::optional<Known> now;
    {
        std::lock_guard lock(state_->mutex);
        keeper = state_->keeper;
        if (auto it = state_->known.find(project); it != state_->known.end()) now = it->second;
    }
    if (!keeper) return;
    if (now)
        keeper->keep(KnownProjectRoot{project, now->dir, now->owner, now->identity});
    else
        keeper->forget(project);
}

// Stores what was just seen and returns the owner now on record, which can differ from the one
// passed in. Without replace, an entry for the same path that has an owner wins; one for another
// path or lacking an owner is overwritten.
RecordedOwner ProjectRoots::record(const Uuid& project, const std::string& dir, const Known& seen, bool replace) const {
    RecordedOwner chosen;
    bool changed = false;
    {
        std::lock_guard lock(state_->mutex);
        auto [it, added] = state_->known.try_emplace(project, seen);
        // Another request may have recorded this path's folder meanwhile: the first one stays.
        if (!added && (replace || it->second.dir != dir || !it->second.owner)) {
            it->second = seen;
            changed = true;
        }
        changed = changed || added;
        chosen.uid = it->second.owner;
    }
    if (changed) keep_current(project);
    return chosen;
}

void ProjectRoots::learn(const Uuid& project, const std::string& dir) {
    int err = 0;
    auto folder = open_folder(dir, err);
    // A folder that cannot be opened drops the old entry, in the keeper too, so a stale owner is
    // not held against whatever appears there later.
    if (!folder) {
        {
            std::lock_guard lock(state_->mutex);
            state_->known.erase(project);
        }
        keep_current(project);
        return;
    }
    record(project, dir, Known{dir, owner_of(*folder), folder->identity()}, true);
}

// Tells whether the folder at the path may still be served as the project's. A project with no
// entry for this path is learned afresh and accepted.
bool ProjectRoots::recall(const Uuid& project, const std::string& dir) {
    std::optional<Known> kept;
    {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->known.find(project); it != state_->known.end() && it->second.dir == dir)
            kept = it->second;
    }
    if (!kept) {
        learn(project, dir);
        return true;
    }
    int err = 0;
    auto folder = open_folder(dir, err);
    // A folder that is simply absent has not been replaced, so it passes and its record stays; any
    // other failure to open it refuses.
    if (!folder) return err == ENOENT;
    const uid_t owner = owner_of(*folder);
    if (kept->owner) return owner_stands_for(*kept->owner, owner);
    // Kept by an older daemon, by device and inode alone: the folder there now is the project's,
    // as a later use would take it.
    if (folder->identity() != kept->identity)
        log::warn(
            log_target::projects,
            "project directory was made again since it was recorded; it is served while it belongs to its owner now",
            {{"project_id", project.to_string()}, {"dir", dir}, {"owner_uid", static_cast<std::uint64_t>(owner)}});
    record(project, dir, Known{dir, owner, folder->identity()}, true);
    return true;
}

void ProjectRoots::forget(const Uuid& project) {
    {
        std::lock_guard lock(state_->mutex);
        state_->known.erase(project);
    }
    keep_current(project);
}

RecordedOwner ProjectRoots::expected(const Uuid& project, const std::string& dir) const {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->known.find(project);
        // An entry for another path, or one kept without an owner, does not answer here; the
        // folder is looked at and recorded instead.
        if (it != state_->known.end() && it->second.dir == dir && it->second.owner)
            return RecordedOwner{it->second.owner};
    }
    int err = 0;
    auto folder = open_folder(dir, err);
    // Nothing is recorded on failure, so the next call tries the folder again.
    if (!folder) return RecordedOwner{};
    return record(project, dir, Known{dir, owner_of(*folder), folder->identity()}, false);
}

std::string project_root_replaced(const std::string& dir) {
    return "project root " + dir + " is not the directory the project was made with";
}

}  // namespace velk
