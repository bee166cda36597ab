#pragma once
// The projects this node knows, by id. Every change goes through apply(), the step that cluster
// replication feeds too, so a standalone node and a cluster member change projects the same way.
// Reads hand out copies; the lock is never held across a wait.
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/uuid.hpp"
#include "wire/project.hpp"

namespace velk::wire {
class StateMutation;
}

namespace velk::projects {

// What other domains (sessions, git, worktrees) need to act on a project: where it lives.
struct ProjectLocation {
    Uuid id;
    std::string working_dir;
    std::optional<Uuid> node_id;
};

class ProjectRegistry {
public:
    // Called after each applied mutation, outside the lock (the cluster issue gossips from here).
    using Observer = std::function<void(const wire::StateMutation&)>;

    std::vector<wire::Project> all() const;
    std::optional<wire::Project> find(const Uuid& id) const;
    std::optional<ProjectLocation> locate(const Uuid& id) const;
    // Whether the project is held and has not been active after `since`.
    bool idle_since(const Uuid& id, SystemTime since) const;
    // The first project with exactly this name and working directory (byte comparison).
    std::optional<wire::Project> find_by_name_dir(const std::string& name, const std::string& working_dir) const;

    // ProjectCreated/ProjectUpdated insert or replace unless the held record's updated_at is
    // later; ProjectDeleted removes the entry. Other mutations are ignored. Returns whether the
    // registry changed.
    bool apply(const wire::StateMutation& mutation);
    // Sets last_active on the record held now (other fields untouched); the changed record, or
    // nothing when the project is gone.
    std::optional<wire::Project> set_last_active(const Uuid& id, SystemTime when);

    // Fills the registry at start-up (no observer call).
    void restore(std::vector<wire::Project> projects);
    void set_observer(Observer observer);

private:
    mutable std::shared_mutex mutex_;
    std::vector<Uuid> order_;  // insertion order, so listings are stable
    std::unordered_map<Uuid, wire::Project> projects_;
    Observer observer_;
};

// "*"-or-node lookup of the OS user a project's sessions and git run as on a node.
std::optional<std::string> project_run_as_user(const wire::Project& project,
                                               const std::optional<std::string>& node_key);

}  // namespace velk::projects
