/*
 * Finds the directory an agent document scope lives in and opens it for writing. A project scope
 * goes through a lookup by id, and every other scope falls to the user's home directory. For a
 * project, scope_made_with supplies the recorded owner that open_scope_root then holds the folder
 * to, so the two are meant to be called in that order with the same root.
 */
#include "daemon/agent_docs/scope_root.hpp"

#include <pwd.h>
#include <unistd.h>

#include "daemon/config/config_env.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/db/projects.hpp"

namespace velk::agent_docs {

ProjectRootLookup database_project_roots(std::shared_ptr<db::Database> database) {
    // The closure shares ownership of the database, so the lookup can outlive its creator.
    // Projects are loaded on each call, not cached here; a null database answers as an unknown
    // project.
    return [database = std::move(database)](const Uuid& id) -> std::optional<std::string> {
        if (!database) return std::nullopt;
        for (auto& project : db::db_load_projects(*database))
            if (project.id == id) return std::move(project.working_dir);
        return std::nullopt;
    };
}

std::string user_home_dir(const DaemonConfig& config) {
    if (auto v = config_env(config, "USERPROFILE")) return *v;
    if (auto v = config_env(config, "HOME")) return *v;
    // The account is that of the effective user id. The entry belongs to the C library and may be
    // overwritten by a later call, so its text is copied into the returned string.
    if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    if (auto v = process_env("USERPROFILE")) return *v;
    if (auto v = process_env("HOME")) return *v;
    return ".";
}

std::optional<std::string> resolve_agent_scope_root(const wire::AgentDocScope& scope, const DaemonConfig& config,
                                                    const ProjectRootLookup& projects) {
    if (const auto* project = scope.get_if<wire::agent_doc_scope::Project>()) {
        if (!projects) return std::nullopt;
        return projects(project->project_id);
    }
    return user_home_dir(config);
}

std::optional<RecordedOwner> scope_made_with(const wire::AgentDocScope& scope, const std::string& root,
                                             const ProjectRoots& roots) {
    const auto* project = scope.get_if<wire::agent_doc_scope::Project>();
    // Absent here makes open_scope_root take the plain open, without an owner check.
    if (!project) return std::nullopt;
    return roots.expected(project->project_id, root);
}

platform::BeneathDir open_scope_root(const std::string& root, std::optional<RecordedOwner> made_with) {
    auto dir = made_with ? open_project_folder(root, *made_with) : platform::BeneathDir::open(root);
    dir.give_created_to_directory_owner();
    return dir;
}

}  // namespace velk::agent_docs
