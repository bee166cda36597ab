#pragma once
// Where a scope's files live on this node: the user's home directory, or a project's working
// directory as the projects registry knows it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/project_roots.hpp"
#include "util/uuid.hpp"
#include "wire/agent_doc.hpp"

namespace velk {
struct DaemonConfig;
class ProjectRoots;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::agent_docs {

// The working directory of a project this node knows, as stored; nothing for an unknown one.
using ProjectRootLookup = std::function<std::optional<std::string>(const Uuid& project_id)>;

// Projects of this node's database.
ProjectRootLookup database_project_roots(std::shared_ptr<db::Database> database);

// The config's env USERPROFILE, else HOME (non-empty values only), else the account's home
// directory, else the process's USERPROFILE, then HOME, else ".".
std::string user_home_dir(const DaemonConfig& config);

std::optional<std::string> resolve_agent_scope_root(const wire::AgentDocScope& scope, const DaemonConfig& config,
                                                    const ProjectRootLookup& projects);

// What a project scope's `root` is held to, as `roots` knows it; nothing for the user's home.
std::optional<RecordedOwner> scope_made_with(const wire::AgentDocScope& scope, const std::string& root,
                                             const ProjectRoots& roots);
// The scope's root opened to write beneath. With `made_with` (a project's) it is opened as every
// project file action opens it (open_project_folder): another account's link on the way leads
// nothing written anywhere, and a folder of another owner than recorded is refused with Error
// "project root <root> is not the directory the project was made with". Throws BeneathError
// when it cannot be opened.
platform::BeneathDir open_scope_root(const std::string& root, std::optional<RecordedOwner> made_with);

}  // namespace velk::agent_docs
