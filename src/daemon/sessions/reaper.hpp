#pragma once
// The dead-session reaper: one pass at once, then one every period, until the daemon stops.
#include <chrono>
#include <memory>

namespace velk::sessions {

class SessionManager;

inline constexpr std::chrono::seconds kReaperPeriod{15};

// One of the manager's tasks, holding it until they end (SessionManager::end_tasks). Passes
// follow a fixed schedule from the start; missed ones run back to back.
void start_session_reaper(std::shared_ptr<SessionManager> manager,
                          std::chrono::steady_clock::duration period = kReaperPeriod);

}  // namespace velk::sessions
