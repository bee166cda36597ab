#pragma once
// Sessions: every session request (whichever lane of a connection runs it) and the reaper.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {
std::unique_ptr<DaemonModule> make_sessions_module(NeedsOf<SessionNeeds> needs);
}
