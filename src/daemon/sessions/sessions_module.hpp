#pragma once
// Sessions: creation, adoption, listing, input and the reaper. The connection's stream, input
// and off-loop lanes call the session handlers directly.
#include <memory>

#include "daemon/app/daemon_module.hpp"

namespace velk::session {
std::unique_ptr<DaemonModule> make_sessions_module();
}
