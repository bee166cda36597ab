#pragma once
// What every client is told of sessions: the list first, then each session created, updated,
// killed, claimed and each idle agent, on this node or another; and what a connection that ends
// lets go of (its claims, its attached sessions).
#include <memory>

namespace velk {
struct DaemonContext;
namespace rpc {
class ClientPushes;
}
}  // namespace velk

namespace velk::sessions {

void register_session_pushes(rpc::ClientPushes& pushes, const std::shared_ptr<DaemonContext>& state);

}  // namespace velk::sessions
