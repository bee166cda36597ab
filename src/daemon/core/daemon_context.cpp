/*
 * Passes an update handoff request on through the daemon context.
 */
#include "daemon/core/daemon_context.hpp"

#include "daemon/core/handoff.hpp"

namespace velk {

void request_update_handoff(const DaemonContext& daemon) { daemon.update_handoff->request(); }

}  // namespace velk
