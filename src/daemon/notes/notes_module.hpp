#pragma once
#include <memory>

#include "daemon/app/daemon_module.hpp"

namespace velk {

// The notes vault: its requests, the background S3 sync loop and the vault watcher.
std::unique_ptr<DaemonModule> make_notes_module();

}  // namespace velk
