#pragma once
// The directory each project was made with on this node, by device and inode. A working
// directory is a path another account may control; a link that account puts in the project's
// place must not lead the daemon's file actions into a directory only root may write. Learnt when
// the project is created or given a new working directory (or, when its directory did not exist
// then, or the project is older than what is kept, when it is first seen), and kept beyond the
// run, so that a folder swapped while the daemon is stopped is not taken at the next start.
// Copies share what they know; the one of the run is the DomainSlots entry.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/beneath_dir.hpp"
#include "util/uuid.hpp"

namespace velk {

// A project's directory as it was learnt.
struct KnownProjectRoot {
    Uuid project;
    std::string dir;
    platform::DirIdentity identity;
};

// Where the identities outlive the run. Neither call throws: a failure is the keeper's to report.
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
    // Takes the directory `dir` names now as the project's (nothing when it names none).
    void learn(const Uuid& project, const std::string& dir);
    // A stored project seen at start: the directory kept for `dir` stays the project's, and
    // whether the one there now is it (or none stands there) is the answer. A project with none
    // kept for that path is learnt now.
    bool recall(const Uuid& project, const std::string& dir);
    void forget(const Uuid& project);
    // The project's directory at `dir`: the one learnt for that path, else the one `dir` names
    // now, then kept. Nothing when none is known and `dir` names no directory.
    std::optional<platform::DirIdentity> expected(const Uuid& project, const std::string& dir) const;

private:
    struct Known {
        std::string dir;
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
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "project root <dir> is not the directory the project was made with"
std::string project_root_replaced(const std::string& dir);

}  // namespace velk
