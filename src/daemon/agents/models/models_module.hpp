#pragma once
// The model catalog as a daemon module: created at start-up from the [models] settings, it
// answers the model-list request.
#include <memory>

#include "daemon/agents/models/models_needs.hpp"
#include "daemon/core/daemon_module.hpp"

namespace velk::agents::models {

std::unique_ptr<DaemonModule> make_models_module(NeedsOf<ModelsNeeds> needs);

}  // namespace velk::agents::models
