#pragma once
// Credential failures in an agent's output, and the watcher that tells clients about them once
// per failure episode.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::sessions {
class SessionLookups;
}

namespace velk::agents {

std::optional<std::string> looks_like_auth_failure(std::string_view text);
std::optional<std::string> provider_error_message(std::string_view line);
bool is_successful_result(std::string_view line);

// One of the session's own tasks, in `tasks`.
void spawn_agent_auth_watch(TaskScope& tasks, boost::asio::any_io_executor executor,
                            std::weak_ptr<const sessions::SessionLookups> lookups, Uuid session_id,
                            std::string working_dir, wire::AgentProvider provider,
                            std::optional<std::string> run_as_user, BroadcastReceiver<sessions::OutputChunk> output);

}  // namespace velk::agents
