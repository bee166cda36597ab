/*
 * Keeps project records in a map and their listing order in a separate vector, both changed under
 * the same exclusive lock so that each id in order_ has a record. A change copies the observer
 * under the lock and calls it after release, so an observer may read the registry again without
 * deadlock. set_last_active edits the record directly but announces it as a ProjectUpdated
 * mutation, while restore announces nothing.
 */
#include "daemon/projects/project_registry.hpp"

#include <algorithm>
#include <mutex>

#include "wire/state_mutation.hpp"

namespace velk::projects {

namespace mut = wire::state_mutation;

std::vector<wire::Project> ProjectRegistry::all() const {
    std::shared_lock lock(mutex_);
    std::vector<wire::Project> out;
    out.reserve(order_.size());
    // at() would throw for an id without a record, so code that inserts or erases must update the
    // map and order_ together.
    for (const auto& id : order_) out.push_back(projects_.at(id));
    return out;
}

std::optional<wire::Project> ProjectRegistry::find(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    auto it = projects_.find(id);
    if (it == projects_.end()) return std::nullopt;
    return it->second;
}

std::optional<ProjectLocation> ProjectRegistry::locate(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    auto it = projects_.find(id);
    if (it == projects_.end()) return std::nullopt;
    return ProjectLocation{id, it->second.working_dir, it->second.node_id};
}

bool ProjectRegistry::idle_since(const Uuid& id, SystemTime since) const {
    std::shared_lock lock(mutex_);
    auto it = projects_.find(id);
    // A record without last_active counts as idle, as does one active exactly at `since`; an
    // unknown id does not.
    return it != projects_.end() && (!it->second.last_active || *it->second.last_active <= since);
}

std::optional<wire::Project> ProjectRegistry::find_by_name_dir(const std::string& name,
                                                               const std::string& working_dir) const {
    std::shared_lock lock(mutex_);
    // Walks order_, not the map, so that among equal matches the one inserted first is found each
    // time.
    for (const auto& id : order_) {
        const auto& p = projects_.at(id);
        if (p.name == name && p.working_dir == working_dir) return p;
    }
    return std::nullopt;
}

bool ProjectRegistry::apply(const wire::StateMutation& mutation) {
    bool changed = false;
    Observer observer;
    {
        std::unique_lock lock(mutex_);
        const wire::Project* incoming = nullptr;
        // Both kinds are handled alike: a create for a held id acts as an update, and an update
        // for an unknown id inserts it.
        if (auto* c = mutation.get_if<mut::ProjectCreated>()) incoming = &c->project;
        if (auto* u = mutation.get_if<mut::ProjectUpdated>()) incoming = &u->project;
        if (incoming) {
            auto it = projects_.find(incoming->id);
            if (it == projects_.end()) {
                projects_.emplace(incoming->id, *incoming);
                order_.push_back(incoming->id);
                changed = true;
            } else if (!(it->second.updated_at > incoming->updated_at)) {
                // With a held updated_at of 10, an incoming 9 is dropped while 10 and 11 replace.
                // Equal must replace, or the changes from set_last_active would not reach
                // replicas.
                it->second = *incoming;
                changed = true;
            }
        } else if (auto* d = mutation.get_if<mut::ProjectDeleted>()) {
            // A delete compares no timestamps; for an unknown id it changes nothing and the
            // observer stays silent.
            if (projects_.erase(d->project_id) > 0) {
                order_.erase(std::remove(order_.begin(), order_.end(), d->project_id), order_.end());
                changed = true;
            }
        }
        // Copied while locked because set_observer may replace it as soon as the lock is released.
        if (changed) observer = observer_;
    }
    if (observer) observer(mutation);
    return changed;
}

std::optional<wire::Project> ProjectRegistry::set_last_active(const Uuid& id, SystemTime when) {
    std::optional<wire::Project> out;
    {
        std::unique_lock lock(mutex_);
        auto it = projects_.find(id);
        if (it == projects_.end()) return std::nullopt;
        it->second.last_active = when;
        out = it->second;
    }
    // Replicas take the whole record; updated_at is unchanged, and an equal updated_at replaces.
    Observer observer;
    {
        std::shared_lock lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(wire::StateMutation(mut::ProjectUpdated{*out}));
    return out;
}

void ProjectRegistry::restore(std::vector<wire::Project> projects) {
    std::unique_lock lock(mutex_);
    for (auto& p : projects) {
        auto id = p.id;
        // `second` is true only for a new key, so a repeated id replaces the record but keeps its
        // place and is not listed twice.
        if (projects_.insert_or_assign(id, std::move(p)).second) order_.push_back(id);
    }
}

void ProjectRegistry::set_observer(Observer observer) {
    std::unique_lock lock(mutex_);
    observer_ = std::move(observer);
}

std::optional<std::string> project_run_as_user(const wire::Project& project,
                                               const std::optional<std::string>& node_key) {
    // The node's own entry wins over "*": with n1 set to ci and "*" to web, n1 gets ci and other
    // nodes, or no key, get web.
    if (node_key)
        if (const auto* v = project.run_as_users.find(*node_key)) return *v;
    if (const auto* v = project.run_as_users.find("*")) return *v;
    return std::nullopt;
}

}  // namespace velk::projects
