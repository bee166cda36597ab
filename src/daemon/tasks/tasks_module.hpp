#pragma once
// The task scheduler as a domain of the daemon: its request handlers, its restore at start-up,
// its tick and completion listener.
#include <memory>

#include "daemon/app/daemon_module.hpp"

namespace velk {

std::unique_ptr<DaemonModule> make_tasks_module();

}  // namespace velk
