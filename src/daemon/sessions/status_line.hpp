#pragma once
// Server messages that travel in a session's output stream as status lines.
#include "daemon/sessions/output_stream.hpp"
#include "wire/server_message.hpp"

namespace velk::sessions {

// Nothing is published when the message cannot be written (it never reaches a client anyway).
void publish_status(SessionOutput& output, const wire::ServerMessage& message);

}  // namespace velk::sessions
