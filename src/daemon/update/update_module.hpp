#pragma once
// Self-update and client artifacts: the update requests, the artifact messages and the start-up
// install of the co-located CLI.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/update/update_needs.hpp"

namespace velk::update {
std::unique_ptr<DaemonModule> make_update_module(NeedsOf<UpdateNeeds> needs);
}
