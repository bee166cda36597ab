#pragma once
// The notes vault: its requests, the background S3 sync loop and the vault watcher.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/notes/notes_needs.hpp"

namespace velk::notes {
std::unique_ptr<DaemonModule> make_notes_module(NeedsOf<NotesNeeds> needs);
}
