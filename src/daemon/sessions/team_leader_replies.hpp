#pragma once
// The final answers of a structured team leader, read from its output as they come: each becomes
// a team message, stored when a store is installed and shown in the leader's output as a status
// line. The watch ends with the output, or at an answer that comes once its owner is gone.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/team.hpp"

namespace velk::sessions {

// The answer of a "result" event, or of a successful "velk_result" event; none for anything else
// and for a blank answer.
std::optional<std::string> leader_answer(const std::string& chunk);

struct TeamLeaderReplies {
    Uuid session_id;
    Uuid team_id;
    std::weak_ptr<const void> owner;
    // Keeps a message in the team's history; none installed: answers are only shown.
    std::function<void(const Uuid& team_id, const wire::TeamChatMessage& message)> store;
    // Puts a status line into the leader's output, when it is still there.
    std::function<void(std::string line)> show;
};

boost::asio::awaitable<void> watch_team_leader_replies(TeamLeaderReplies replies, BroadcastReceiver<OutputChunk> rx);

}  // namespace velk::sessions
