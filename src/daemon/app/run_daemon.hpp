#pragma once
// The daemon's start-up, serve and drain sequence.
#include "util/awaitable.hpp"

#include <atomic>
#include <memory>

namespace velk {

// Runs until a stop signal or an update hand-off has drained the daemon; throws velk::Error on
// a fatal start-up or serving failure. `restart_requested` is read by the caller afterwards.
boost::asio::awaitable<void> run_daemon(std::shared_ptr<std::atomic<bool>> restart_requested);

// Asks for the daemon's own scheduling priority, logging the outcome.
void raise_daemon_priority();

}  // namespace velk
