#pragma once
// What the project service asks of this node's live sessions (deleting a project ends them, and
// input to one touches its project). The sessions domain answers, set at its start; a daemon
// without sessions has none.

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::projects {

class ProjectSessions {
public:
    virtual ~ProjectSessions() = default;
    // The sessions of `project_id` in this node's session table.
    virtual std::vector<Uuid> sessions_of(const Uuid& project_id) = 0;
    // The project of a session that runs here; nothing for any other session or one without.
    virtual std::optional<Uuid> live_session_project(const Uuid& session_id) = 0;
    // Ends a session that runs here; throws with the reason.
    virtual boost::asio::awaitable<void> kill(Uuid session_id) = 0;
};

// Where the sessions' answer is kept, the projects' part of the daemon's context.
class ProjectSessionsSlot : public std::atomic<std::shared_ptr<ProjectSessions>> {};

}  // namespace velk::projects
