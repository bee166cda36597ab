#pragma once
// The scheduler's long-lived waits: the stop signal the tick, the completion listener and every
// time-out watcher listen to, and the session completions it has subscribed to.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/tasks/scheduler.hpp"

namespace velk::tasks {

struct Scheduler::Loops {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit Loops(const boost::asio::any_io_executor& ex) : stop(ex, 1) {}

    Signal stop;  // closed by stop(): every wait on it ends
    std::optional<BroadcastReceiver<sessions::SessionCompletion>> completions;
};

}  // namespace velk::tasks
