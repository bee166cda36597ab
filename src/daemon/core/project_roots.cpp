#include "daemon/core/project_roots.hpp"

namespace velk {

void ProjectRoots::keep_with(std::shared_ptr<ProjectRootKeeper> keeper, const std::vector<KnownProjectRoot>& kept) {
    std::lock_guard lock(state_->mutex);
    state_->keeper = std::move(keeper);
    for (const auto& k : kept) state_->known.insert_or_assign(k.project, Known{k.dir, k.identity});
}

void ProjectRoots::keep_current(const Uuid& project) const {
    std::lock_guard keeping(state_->keeping);
    std::shared_ptr<ProjectRootKeeper> keeper;
    std::optional<Known> now;
    {
        std::lock_guard lock(state_->mutex);
        keeper = state_->keeper;
        if (auto it = state_->known.find(project); it != state_->known.end()) now = it->second;
    }
    if (!keeper) return;
    if (now) keeper->keep(KnownProjectRoot{project, now->dir, now->identity});
    else keeper->forget(project);
}

void ProjectRoots::learn(const Uuid& project, const std::string& dir) {
    auto identity = platform::identity_of(dir);
    {
        std::lock_guard lock(state_->mutex);
        if (identity) state_->known.insert_or_assign(project, Known{dir, *identity});
        else state_->known.erase(project);
    }
    keep_current(project);
}

bool ProjectRoots::recall(const Uuid& project, const std::string& dir) {
    const auto now = platform::identity_of(dir);
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->known.find(project);
        if (it != state_->known.end() && it->second.dir == dir) return !now || *now == it->second.identity;
    }
    learn(project, dir);
    return true;
}

void ProjectRoots::forget(const Uuid& project) {
    {
        std::lock_guard lock(state_->mutex);
        state_->known.erase(project);
    }
    keep_current(project);
}

std::optional<platform::DirIdentity> ProjectRoots::expected(const Uuid& project, const std::string& dir) const {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->known.find(project);
        if (it != state_->known.end() && it->second.dir == dir) return it->second.identity;
    }
    auto identity = platform::identity_of(dir);
    if (!identity) return std::nullopt;
    platform::DirIdentity chosen;
    bool changed = false;
    {
        std::lock_guard lock(state_->mutex);
        // Another request may have learnt it meanwhile: the first one stays.
        auto [it, added] = state_->known.try_emplace(project, Known{dir, *identity});
        if (!added && it->second.dir != dir) {
            it->second = Known{dir, *identity};
            changed = true;
        }
        changed = changed || added;
        chosen = it->second.identity;
    }
    if (changed) keep_current(project);
    return chosen;
}

std::string project_root_replaced(const std::string& dir) {
    return "project root " + dir + " is not the directory the project was made with";
}

}  // namespace velk
