#pragma once
// What the node discovery reaches of the daemon: its configuration (the port probed, and what
// the announcement says).
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class SharedConfig;
}

namespace velk::discovery {

struct DiscoveryNeeds {
    std::shared_ptr<SharedConfig> config;
};

}  // namespace velk::discovery
