#pragma once
// Client answers to the permission requests an agent process is waiting on.

#include <map>
#include <string>
#include <vector>

#include "daemon/agents/permissions.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {
class SessionLookups;
}

namespace velk::agents {

// Answers requests of the Claude agent process of `session_id`, in the given order; throws the
// client's message at the first failure (requests answered before it stay answered).
boost::asio::awaitable<void> approve_session_permissions(Lasting<const sessions::SessionLookups> sessions,
                                                         Uuid session_id, std::vector<std::string> request_ids,
                                                         std::map<std::string, PermissionAnswers> answers);

}  // namespace velk::agents
