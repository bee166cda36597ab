#pragma once
// The notes vault.
#include <memory>

#include "daemon/app/daemon_module.hpp"

namespace velk::notes {
std::unique_ptr<DaemonModule> make_notes_module();
}
