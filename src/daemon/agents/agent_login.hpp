#pragma once
// Sign-in prompts of an agent's login command in a terminal session, shown to clients as an
// address and a code instead of raw terminal output.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::sessions {
class SessionLookups;
}

namespace velk::agents {

struct LoginPrompt {
    std::string url;
    std::optional<std::string> user_code;
    bool needs_code = false;
    friend bool operator==(const LoginPrompt&, const LoginPrompt&) = default;
};

std::optional<LoginPrompt> scan_login_prompt(std::string_view text);

// One of the session's own tasks, in `tasks`.
void spawn_agent_login_watch(TaskScope& tasks, boost::asio::any_io_executor executor,
                             std::weak_ptr<const sessions::SessionLookups> lookups, Uuid session_id,
                             wire::AgentProvider provider, BroadcastReceiver<sessions::OutputChunk> output);

}  // namespace velk::agents
