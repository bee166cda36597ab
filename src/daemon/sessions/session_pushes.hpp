#pragma once
// What every client is told of sessions: the list first, then each session created, updated,
// killed, claimed and each idle agent, on this node or another; and what a connection that ends
// lets go of (its claims, its attached sessions).
namespace velk::rpc {
class ClientPushes;
}

namespace velk::sessions {

struct SessionNeeds;

void register_session_pushes(rpc::ClientPushes& pushes, const SessionNeeds& state);

}  // namespace velk::sessions
