#pragma once
// The daemon as a service: restarts that clients ask for.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/service/service_needs.hpp"

namespace velk::service {

std::unique_ptr<DaemonModule> make_service_module(NeedsOf<ServiceNeeds> needs);

}  // namespace velk::service
