#pragma once
// The local answer to a notes request (the dispatcher has already routed it to this node).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::notes {

class NotesRuntime;

// Exactly one reply for every notes request; nothing for a request that is not one.
boost::asio::awaitable<std::optional<std::vector<wire::ServerMessage>>> handle_notes_message(
    std::shared_ptr<DaemonContext> state, std::shared_ptr<NotesRuntime> runtime, const wire::ClientMessage& message);

// Detached mirror tasks of one changed path; they end silently when sync is off.
void spawn_note_upload(std::shared_ptr<DaemonContext> state, std::optional<std::filesystem::path> path);
void spawn_note_delete(std::shared_ptr<DaemonContext> state, std::optional<std::filesystem::path> path);

}  // namespace velk::notes
