#pragma once
// The scheduler's long-lived waits: the tick's wake-up, the stop signal every loop and time-out
// watcher listens to, and the session completions it has subscribed to.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/tasks/scheduler.hpp"

namespace velk::tasks {

struct Scheduler::Loops {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Loops(const boost::asio::any_io_executor& ex) : wake(ex, 1), stop(ex, 1) {}

    Signal wake;  // holds at most one pending wake-up of the tick
    Signal stop;  // closed by stop(): every wait on it ends
    std::optional<BroadcastReceiver<sessions::SessionCompletion>> completions;
};

}  // namespace velk::tasks
