#pragma once
// The stop wait and the drain that precede every end of a run.
#include "util/awaitable.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace velk {

class TaskScope;

namespace rpc {
struct DaemonState;
}

// Completes at the first SIGINT or SIGTERM ("ctrl+c received, shutting down").
boost::asio::awaitable<void> shutdown_signal();

// Races the stop signal against the update hand-off, sets `draining`, drains the cluster
// (when there is one) within `drain_timeout_secs`, logs the outcome and completes.
boost::asio::awaitable<void> drain_for_update_handoff(std::shared_ptr<rpc::DaemonState> state,
                                                      std::uint64_t drain_timeout_secs);

// Closes the daemon's own tasks: its loops end at once, its requests get `limit` to finish, then
// are cancelled. Whether every one of them ended.
boost::asio::awaitable<bool> end_daemon_tasks(Lasting<TaskScope> tasks, std::chrono::milliseconds limit);

}  // namespace velk
