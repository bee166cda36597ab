#pragma once
// Where a scope's files live on this node: the user's home directory, or a project's working
// directory as the projects registry knows it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/beneath_dir.hpp"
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

// The directory a project scope's `root` was made with, as `roots` knows it; nothing for the
// user's home.
std::optional<platform::DirIdentity> scope_made_with(const wire::AgentDocScope& scope, const std::string& root,
                                                     const ProjectRoots& roots);
// The scope's root opened to write beneath. With `made_with` it has to be that directory, else
// Error "project root <root> is not the directory the project was made with"; a link another
// account put in the project's place leads nothing written anywhere else. Throws BeneathError
// when it cannot be opened.
platform::BeneathDir open_scope_root(const std::string& root, std::optional<platform::DirIdentity> made_with);

}  // namespace velk::agent_docs
