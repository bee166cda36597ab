#include "daemon/sessions/status_line.hpp"

#include "wire/messages.hpp"

namespace velk::sessions {

void publish_status(SessionOutput& output, const wire::ServerMessage& message) {
    std::string frame;
    try {
        frame = std::string(kStatusPrefix) + wire::serialize_server_message(message);
    } catch (const std::exception&) {
        return;
    }
    output.publish_control(std::move(frame));
}

std::string session_end_line(const Uuid& id) {
    return std::string(kStatusPrefix) +
           wire::serialize_server_message(wire::ServerMessage(wire::server_message::SessionKilled{id}));
}

// Every node writes the line with the one codec, byte for byte.
bool is_session_end_line(std::string_view chunk, const Uuid& id) {
    return chunk.starts_with(kStatusPrefix) && chunk == session_end_line(id);
}

}  // namespace velk::sessions
