#pragma once
// What the model catalog's request reaches of the daemon: the [models] settings it is made from
// and the place the daemon keeps it.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class SharedConfig;
}

namespace velk::agents::models {

class ModelsSlot;

struct ModelsNeeds {
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<ModelsSlot> slot;
};

}  // namespace velk::agents::models
