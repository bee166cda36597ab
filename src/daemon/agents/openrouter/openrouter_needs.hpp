#pragma once
// What the OpenRouter settings requests reach of the daemon: the configuration the key is saved
// in, and the settings the agent sessions started here take the key from.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class SharedConfig;
}
namespace velk::sessions {
class SessionSettings;
}

namespace velk::agents::openrouter {

struct OpenRouterNeeds {
    std::shared_ptr<SharedConfig> config;
    // None on a daemon that runs no sessions.
    std::shared_ptr<sessions::SessionSettings> sessions;
};

}  // namespace velk::agents::openrouter
