#pragma once
// What every client is told of sessions as they change: created, updated, killed, claimed and
// idle agents, on this node or another.
#include <memory>

namespace velk {
struct DaemonState;
namespace rpc {
class ClientPushes;
}
}  // namespace velk

namespace velk::session {

void register_session_pushes(rpc::ClientPushes& pushes, DaemonState& state);

}  // namespace velk::session
