#pragma once
// The liveness windows of client connections: the daemon's own (DaemonState::liveness), read by
// each connection when it is set up.
#include <chrono>

namespace velk::rpc {

struct LivenessTiming {
    std::chrono::steady_clock::duration ping_period = std::chrono::seconds(15);
    std::chrono::steady_clock::duration stale_threshold = std::chrono::seconds(45);
    std::chrono::steady_clock::duration inactive_owner_window = std::chrono::seconds(300);
    std::chrono::steady_clock::duration reap_window = std::chrono::seconds(600);
};

}  // namespace velk::rpc
