#pragma once
// The background sync: push then pull on the configured interval, at once on a resync
// wake-up (saved settings, a settled burst of vault changes).

#include <memory>

#include "daemon/notes/notes_needs.hpp"
#include "util/awaitable.hpp"

namespace velk::notes {

class NotesRuntime;

// The first pass waits 20 s after the start.
boost::asio::awaitable<void> notes_sync_loop(NotesNeeds state, std::shared_ptr<NotesRuntime> runtime);

// Watches the vault while notes are enabled; after each burst of changes has been quiet for
// 300 ms it tells the clients (notes_changed) and, when a bucket is set, raises a resync.
// Rebuilt when the vault directory changes. Runs until the runtime stops.
boost::asio::awaitable<void> vault_watch_loop(NotesNeeds state, std::shared_ptr<NotesRuntime> runtime);

}  // namespace velk::notes
