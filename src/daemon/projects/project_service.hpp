#pragma once
// Project records as clients change them: list, create (deduplicated by name and working
// directory), update, delete (with the project's sessions) and the last-active touch. Changes
// go through the registry's apply step and then to the database.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "daemon/projects/project_registry.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class ClusterLink;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::projects {

class ProjectSessions;

class ProjectService {
public:
    // `roots` learns each project's directory as it is created, loaded or given a new one.
    // `own_node` is this node's id as requests name it (none: the nil id); `remembered` whether a
    // node id is one of the members this node remembers (none: only those linked since its start).
    ProjectService(std::shared_ptr<ProjectRegistry> registry, std::shared_ptr<db::Database> database,
                   std::shared_ptr<ProjectSessions> sessions, std::shared_ptr<ClusterLink> cluster,
                   ProjectRoots roots = {}, std::function<Uuid()> own_node = {},
                   std::function<bool(const Uuid&)> remembered = {});

    const std::shared_ptr<ProjectRegistry>& registry() const { return registry_; }

    // Loads the stored projects into the registry.
    boost::asio::awaitable<void> restore();

    wire::Answer<wire::ClientMessageKind::ListProjects> list_projects() const;
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CreateProject>> create_project(
        wire::client_message::CreateProject request);
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateProject>> update_project(
        wire::client_message::UpdateProject request);
    // Each answers Error when the database does not take the change, and changes nothing then.
    // SessionKilled for each of the project's sessions, then ProjectDeleted (or Error).
    boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::DeleteProject>> delete_project(Uuid project_id);
    // ProjectUpdated when the session's project had no activity for 30 seconds.
    std::optional<wire::server_message::ProjectUpdated> touch_project_last_active(const Uuid& session_id);
    // Whether input to a live session of this project would now store the project's activity (a
    // database write).
    bool project_touch_due(const Uuid& project_id) const;
    // A project change that arrived from a peer: the registry and the database follow what the
    // replicated state made of it, and nothing is sent back to the cluster. Yields the project as
    // it now is here (null once removed), or nothing when this node held it so already.
    boost::asio::awaitable<std::optional<std::shared_ptr<const wire::Project>>> apply_replicated(
        wire::StateMutation change);
    // A peer's snapshot, merged into the replicated state: the registry follows each of these
    // projects, and those it did not already hold as they are now are stored, in one write.
    // Yields the ids of those that were new or changed.
    boost::asio::awaitable<std::vector<Uuid>> apply_replicated_snapshot(std::vector<wire::Project> projects);
    // The registered projects (id and name) that `marks` names, read under the settling lock, so
    // that a record another apply is settling meanwhile is seen.
    std::vector<std::pair<Uuid, std::string>> registered_among(const std::map<Uuid, SystemTime>& marks);

private:
    bool is_orphan(const wire::Project& project) const;
    // Why no project can be placed on `node`: no request could reach it there, outside a cluster
    // or on a node no member of it has.
    std::optional<std::string> unreachable(const std::optional<Uuid>& node) const;
    // The live local session's project when its last activity is 30 seconds old or more.
    std::optional<Uuid> project_to_touch(const Uuid& session_id, SystemTime now);
    // A change made here: the replicated state settles it first (a peer's edit of the same record
    // that arrives meanwhile is settled there, and a peer's snapshot finds a removal's mark), the
    // registry and the database take the outcome (`own` outside a cluster), and only then are the
    // other nodes told. Yields what the registry took. Throws, having changed nothing, when the
    // database refuses `own` (its removal when none).
    boost::asio::awaitable<std::optional<wire::Project>> commit(wire::StateMutation change, Uuid id,
                                                                std::optional<wire::Project> own);
    // commit(), with the database's refusal as its text.
    struct Committed {
        std::optional<wire::Project> settled;
        std::optional<std::string> refused;
    };
    boost::asio::awaitable<Committed> try_commit(wire::StateMutation change, Uuid id, std::optional<wire::Project> own);
    // The registry takes what the replicated state holds of `id` (`own` outside a cluster) and
    // yields it; follow() then stores it in the database too.
    std::optional<wire::Project> settle(const Uuid& id, std::optional<wire::Project> own);
    boost::asio::awaitable<std::optional<wire::Project>> follow(Uuid id, std::optional<wire::Project> own);

    std::shared_ptr<ProjectRegistry> registry_;
    std::shared_ptr<db::Database> database_;
    std::shared_ptr<ProjectSessions> sessions_;
    std::shared_ptr<ClusterLink> cluster_;
    ProjectRoots roots_;
    std::function<Uuid()> own_node_;
    std::function<bool(const Uuid&)> remembered_;
    // Creation is one step at a time, so two creates of one name and directory give one project.
    std::mutex create_mutex_;
    std::mutex settle_mutex_;
    std::shared_ptr<std::mutex> store_mutex_ = std::make_shared<std::mutex>();
};

// Where this node's project service is kept, the projects' part of the daemon's context: set by
// the projects module at start, read on every keystroke.
class ProjectServiceSlot {
public:
    std::shared_ptr<ProjectService> get() const { return service_.load(); }
    void set(std::shared_ptr<ProjectService> service) { service_.store(std::move(service)); }

private:
    std::atomic<std::shared_ptr<ProjectService>> service_;
};

}  // namespace velk::projects
