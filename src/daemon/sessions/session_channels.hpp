#pragma once
// The sessions domain's broadcast channels: sessions created and killed here, and a peer's agent
// gone idle; and what of them the clients were answered already.
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_capacities.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/sessions/session_news.hpp"

namespace velk::sessions {

struct SessionChannels {
    BroadcastSender<Announced<SessionInfoPtr>> session_created_tx{kEventChannelCapacity};
    BroadcastSender<Announced<Uuid>> session_killed_tx{kEventChannelCapacity};
    BroadcastSender<AgentIdleEvent> remote_agent_idle_tx{kEventChannelCapacity};
    SessionNews news;
};

}  // namespace velk::sessions
