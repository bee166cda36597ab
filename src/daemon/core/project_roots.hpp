#pragma once
// Who owns each project's folder on this node. A working directory is a path another account may
// control: the daemon's file actions open it without following that account's links on the way,
// and serve it only while it belongs to the account it belonged to when the project was recorded
// (root and the daemon's own account stand for each other). A folder that account swaps for a
// link, or for a directory it does not own, is refused; one it makes again itself (a fresh clone
// at the same path) is served as before. Learnt when the project is created or given a working
// directory (or, when its folder did not exist then, when it is first used), and kept beyond the
// run. Copies share what they know; the one of the run is a part of the daemon's state.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/beneath_dir.hpp"
#include "util/uuid.hpp"

namespace velk {

// What a project's folder is held to: the account that owned it when it was recorded; nothing
// while its folder has not been seen.
struct RecordedOwner {
    std::optional<uid_t> uid;
};

// A project's folder as it was recorded.
struct KnownProjectRoot {
    Uuid project;
    std::string dir;
    std::optional<uid_t> owner;      // none in a record an older daemon made
    platform::DirIdentity identity;  // the directory that stood there then, as older daemons read it
};

// Where the records outlive the run. Neither call throws: a failure is the keeper's to report.
class ProjectRootKeeper {
public:
    virtual ~ProjectRootKeeper() = default;
    virtual void keep(const KnownProjectRoot& root) = 0;
    virtual void forget(const Uuid& project) = 0;
};

class ProjectRoots {
public:
    // From now on what is learnt is kept by `keeper`; `kept` is what it kept before.
    void keep_with(std::shared_ptr<ProjectRootKeeper> keeper, const std::vector<KnownProjectRoot>& kept);
    // Records who owns the folder `dir` names now (nothing when none can be opened there).
    void learn(const Uuid& project, const std::string& dir);
    // A stored project seen at start: the owner kept for `dir` stays the project's (where an
    // older daemon kept none, the folder's owner now becomes it), and whether the folder there
    // now would be served (or none stands there) is the answer. A project with nothing kept for
    // that path is learnt now.
    bool recall(const Uuid& project, const std::string& dir);
    void forget(const Uuid& project);
    // What the project's folder at `dir` is held to: the owner recorded for that path, else the
    // owner of the folder there now, then kept.
    RecordedOwner expected(const Uuid& project, const std::string& dir) const;

private:
    struct Known {
        std::string dir;
        std::optional<uid_t> owner;
        platform::DirIdentity identity;
    };
    struct State {
        std::mutex mutex;
        std::unordered_map<Uuid, Known> known;
        std::shared_ptr<ProjectRootKeeper> keeper;
        // Held while the keeper writes, so that of two changes of one project the later is kept.
        std::mutex keeping;
    };
    // Hands what is known of `project` now to the keeper.
    void keep_current(const Uuid& project) const;
    // Records `seen` as the project's folder at `dir` unless another request recorded one first;
    // what stands recorded.
    RecordedOwner record(const Uuid& project, const std::string& dir, const Known& seen, bool replace) const;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether a folder of `uid` may stand for one `recorded` belonged to: the same account, or root
// and this process's own account for each other.
bool owner_stands_for(uid_t recorded, uid_t uid);

// The folder `dir` names, opened from / without following another account's link on the way
// (platform::BeneathDir::open_along_own_links; a relative `dir` from the daemon's directory), and
// held to `owner`. Throws BeneathError when it cannot be opened, velk::Error
// (project_root_replaced) when another account owns it.
platform::BeneathDir open_project_folder(const std::string& dir, const RecordedOwner& owner);

// "project root <dir> is not the directory the project was made with"
std::string project_root_replaced(const std::string& dir);

}  // namespace velk
