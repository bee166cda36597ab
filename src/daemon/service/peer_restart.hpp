#pragma once
// A member's action on this node that ends in a restart: the driver is answered first and the
// daemon restarts a moment later (restart_after_answer), so that the answer is out before the
// link drops.
#include <string_view>

#include "daemon/service/service_needs.hpp"
#include "util/uuid.hpp"

namespace velk {
class PeerServers;
}

namespace velk::service {

// Whether the acknowledgement reached the driver: when no link to it stood, `failure_line` is
// logged.
void acknowledge_driver(bool delivered, const Uuid& driver, std::string_view failure_line);

// RestartNode: a member restarts this daemon.
void register_peer_restart(PeerServers& servers, NeedsOf<ServiceNeeds> needs);

}  // namespace velk::service
