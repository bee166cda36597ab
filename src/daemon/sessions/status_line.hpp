#pragma once
// Server messages that travel in a session's output stream as status lines.
#include <string>
#include <string_view>

#include "daemon/sessions/output_stream.hpp"
#include "util/uuid.hpp"
#include "wire/server_message.hpp"

namespace velk::sessions {

// Nothing is published when the message cannot be written (it never reaches a client anyway).
void publish_status(SessionOutput& output, const wire::ServerMessage& message);

// The status line that tells a viewer the session `id` has ended (its session_killed).
std::string session_end_line(const Uuid& id);
// Whether `chunk` is that line.
bool is_session_end_line(std::string_view chunk, const Uuid& id);

}  // namespace velk::sessions
