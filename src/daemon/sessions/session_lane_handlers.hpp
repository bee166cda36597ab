#pragma once
// The session request handlers the connection calls directly (its io and stream lanes, the
// per-message tasks, the initial session list and the teardown). The session subsystems
// provide them; until they do, each request is answered with a plain refusal.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::server {

// SendInput, SendPtyInput, ResizePty, ClaimSession.
boost::asio::awaitable<Replies> handle_io_message(std::shared_ptr<DaemonState> state, const std::string& connection_id,
                                                  const std::optional<std::string>& client_name,
                                                  wire::ClientMessage message);
// Attach, Detach, OpenSession, CloseSession, SubscribeOutput, UnsubscribeOutput.
boost::asio::awaitable<Replies> handle_stream_message(std::shared_ptr<DaemonState> state, ReplySender reply,
                                                      std::shared_ptr<ConnectionSessionState> session_state,
                                                      OutputSender output, const std::string& connection_id,
                                                      const std::optional<std::string>& client_name,
                                                      wire::ClientMessage message);
// NewSession: SessionCreated goes to the session-created broadcast, the rest to `reply`.
boost::asio::awaitable<void> spawn_new_session_task(std::shared_ptr<DaemonState> state, wire::ClientMessage message,
                                                    ReplySender reply);
// KillSession, RenameSession, TagSession, SetSessionAttention, GetSessionHistory(Page),
// ExportSession, SaveSessionFile: every reply goes to `reply`.
boost::asio::awaitable<void> run_request_offloop(wire::ClientMessage message, std::shared_ptr<DaemonState> state,
                                                 ReplySender reply);
// The replies of a ListSessions request.
boost::asio::awaitable<Replies> list_sessions(std::shared_ptr<DaemonState> state);
// Releases the session claims held under `connection_id`; the released sessions.
boost::asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<DaemonState> state,
                                                                    std::string connection_id);
// Lowers a live session's attached-client count by one; unknown sessions are skipped.
void detach_session(DaemonState& state, const Uuid& session_id);

// "<Variant> is not available on this daemon": the answer to a request this daemon has no
// handler for yet.
wire::ServerMessage not_available(const wire::ClientMessage& message);
wire::ServerMessage not_available(wire::ClientMessage::Kind kind);
// The same answer as a handler's replies.
boost::asio::awaitable<Replies> refuse(const wire::ClientMessage& message);

}  // namespace velk::server
