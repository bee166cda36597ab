#pragma once
// What the relay tunnel's switch, as a member turns it, reaches of the daemon: the configuration
// it is saved in and the restart that takes it up.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class SharedConfig;
class StopRequests;
class TaskScope;
}  // namespace velk

namespace velk::tunnel_link {

struct TunnelNeeds {
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<StopRequests> stop;
    // Where the save and the restart run, once the switch is answered.
    std::shared_ptr<TaskScope> tasks;
};

}  // namespace velk::tunnel_link
