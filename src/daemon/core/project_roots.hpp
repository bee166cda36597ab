#pragma once
// The directory each project was made with on this node, by device and inode. A working
// directory is a path another account may control; a link that account puts in the project's
// place must not lead the daemon's file actions into a directory only root may write. Learnt when
// the project is created, loaded or given a new working directory (or, when its directory did not
// exist then, when it is first used) and kept for the run. Copies share what they know; the one
// of the run is the DomainSlots entry.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/beneath_dir.hpp"
#include "util/uuid.hpp"

namespace velk {

class ProjectRoots {
public:
    // Takes the directory `dir` names now as the project's (nothing when it names none).
    void learn(const Uuid& project, const std::string& dir);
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
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// "project root <dir> is not the directory the project was made with"
std::string project_root_replaced(const std::string& dir);

}  // namespace velk
