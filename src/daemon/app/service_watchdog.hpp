#pragma once
// The service manager's watchdog (WatchdogSec= of the unit): "WATCHDOG=1" is sent while every
// event loop of the daemon still runs what is posted to it, so a wedged loop gets the daemon
// restarted instead of leaving it up and deaf.
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <vector>

namespace velk {

class ServiceWatchdog {
public:
    // Starts pinging when systemd watches the daemon; otherwise returns nothing. `loops` gives the
    // event loops running at each round (loops are made as they are needed).
    static std::unique_ptr<ServiceWatchdog> start(std::function<std::vector<boost::asio::any_io_executor>()> loops);
    ~ServiceWatchdog();
    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

    struct State;

private:
    explicit ServiceWatchdog(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace velk
