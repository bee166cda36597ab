#include "daemon/server/session_lane_handlers.hpp"

#include "daemon/server/message_codec.hpp"

namespace velk::server {

namespace asio = boost::asio;

wire::ServerMessage not_available(wire::ClientMessage::Kind kind) {
    return error_message(std::string(wire::client_message_name(kind)) + " is not available on this daemon");
}

wire::ServerMessage not_available(const wire::ClientMessage& message) { return not_available(message.kind()); }

asio::awaitable<Replies> handle_io_message(std::shared_ptr<DaemonState>, const std::string&,
                                           const std::optional<std::string>&, wire::ClientMessage message) {
    co_return Replies{not_available(message)};
}

asio::awaitable<Replies> handle_stream_message(std::shared_ptr<DaemonState>, ReplySender,
                                               std::shared_ptr<ConnectionSessionState>, OutputSender,
                                               const std::string&, const std::optional<std::string>&,
                                               wire::ClientMessage message) {
    co_return Replies{not_available(message)};
}

asio::awaitable<void> spawn_new_session_task(std::shared_ptr<DaemonState>, wire::ClientMessage message,
                                             ReplySender reply) {
    co_await reply.push(not_available(message));
}

asio::awaitable<void> run_request_offloop(wire::ClientMessage message, std::shared_ptr<DaemonState>,
                                          ReplySender reply) {
    co_await reply.push(not_available(message));
}

asio::awaitable<Replies> list_sessions(std::shared_ptr<DaemonState>) {
    co_return Replies{wire::ServerMessage(wire::server_message::SessionList{})};
}

asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<DaemonState>, std::string) {
    co_return std::vector<Uuid>{};
}

void detach_session(DaemonState&, const Uuid&) {}

}  // namespace velk::server
