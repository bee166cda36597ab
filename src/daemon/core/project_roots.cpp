#include "daemon/core/project_roots.hpp"

namespace velk {

void ProjectRoots::learn(const Uuid& project, const std::string& dir) {
    auto identity = platform::identity_of(dir);
    std::lock_guard lock(state_->mutex);
    if (identity) state_->known.insert_or_assign(project, Known{dir, *identity});
    else state_->known.erase(project);
}

std::optional<platform::DirIdentity> ProjectRoots::expected(const Uuid& project, const std::string& dir) const {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->known.find(project);
        if (it != state_->known.end() && it->second.dir == dir) return it->second.identity;
    }
    auto identity = platform::identity_of(dir);
    if (!identity) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    // Another request may have learnt it meanwhile: the first one stays.
    auto [it, added] = state_->known.try_emplace(project, Known{dir, *identity});
    if (!added && it->second.dir != dir) it->second = Known{dir, *identity};
    return it->second.identity;
}

std::string project_root_replaced(const std::string& dir) {
    return "project root " + dir + " is not the directory the project was made with";
}

}  // namespace velk
