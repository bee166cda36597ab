#pragma once
// The background sync: push then pull on the configured interval, at once on a resync
// wake-up (saved settings, a settled burst of vault changes).
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velk {
struct DaemonState;
}

namespace velk::notes {

class NotesRuntime;

boost::asio::awaitable<void> notes_sync_loop(std::shared_ptr<DaemonState> state, std::shared_ptr<NotesRuntime> runtime);

// Watches the vault of the current settings and raises a resync after each settled burst of
// changes; rebuilt when the vault directory changes. Runs until the runtime stops.
boost::asio::awaitable<void> vault_watch_loop(std::shared_ptr<DaemonState> state, std::shared_ptr<NotesRuntime> runtime);

}  // namespace velk::notes
