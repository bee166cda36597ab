#pragma once
// The scheduler's long-lived waits: the stop signal the tick, the completion listener and every
// time-out watcher listen to, the session completions it has subscribed to, and the scope they run in.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/tasks/scheduler.hpp"

namespace velk::tasks {

struct Scheduler::Loops {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Loops(const boost::asio::any_io_executor& ex) : stop(ex, 1) {}

    Signal stop;  // closed by stop(): every wait on it ends
    std::optional<BroadcastReceiver<sessions::SessionCompletion>> completions;
    // The tick, the completion listener and the time-out watchers, ended by stop().
    TaskScope tasks;
};

}  // namespace velk::tasks
