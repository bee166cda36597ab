#pragma once
// The model catalog as a daemon module: created at start-up from the [models] settings, it
// answers the model-list request.
#include <memory>

#include "daemon/core/daemon_module.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::agents::models {

class ModelCatalog;

std::unique_ptr<DaemonModule> make_models_module();

// The daemon's catalog once the module has started (nothing before).
std::shared_ptr<ModelCatalog> daemon_model_catalog(DaemonContext& state);

}  // namespace velk::agents::models
