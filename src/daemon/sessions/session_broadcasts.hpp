#pragma once
// What this node's sessions tell whoever listens, one channel for each kind of news. A listener
// that falls behind misses what the channel no longer holds; the channel's sender never waits.
#include <memory>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/sessions/session.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

// A session's terminal title changed, as its agent-idle monitor read it.
struct TerminalTitleEvent {
    Uuid session_id;
    std::optional<std::string> title;
};

// A session's agent started or stopped working.
struct AgentWorkingEvent {
    Uuid session_id;
    bool working = false;
};

struct SessionBroadcasts {
    // A session's program ended.
    BroadcastSender<SessionCompletion> completion{64};
    BroadcastSender<SessionClaimChange> claim{64};
    // A session's record as clients are told it.
    BroadcastSender<std::shared_ptr<const wire::SessionInfo>> session_updated{64};
    // Fed by the agent-idle monitors of the notifications subsystem.
    BroadcastSender<AgentIdleEvent> agent_idle{64};
    BroadcastSender<TerminalTitleEvent> terminal_title{64};
    BroadcastSender<AgentWorkingEvent> agent_working{64};
};

}  // namespace velk::sessions
