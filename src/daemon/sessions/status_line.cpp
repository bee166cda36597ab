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

}  // namespace velk::sessions
