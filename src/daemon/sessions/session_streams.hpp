#pragma once
// A connection's session streams: open/close counts, attach/detach, output subscriptions with
// replay from the ring, and the per-session output stream that never lets a slow client hold a
// session up.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "daemon/core/broadcast.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/replies.hpp"
#include "daemon/rpc/reply_channel.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/viewer_stream.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"

namespace velk::sessions {
class SessionManager;
struct SessionNeeds;
}  // namespace velk::sessions

namespace velk::sessions {

// What one output task writes to: the connection's output channel, and for a subscription that
// resumes, its reply queue, which tells of a hole the ring cannot fill.
struct StreamSinks {
    rpc::OutputSender output;
    std::optional<rpc::ReplyChannel<wire::server_message::ResyncRequired>> resync;
    std::string client;  // label for logs: "<name> (<connection id>)"
};

std::string client_label(const std::string& connection_id, const std::optional<std::string>& client_name);

// Registers the output stream of one session with the connection, whose loop moves it (stopping
// a stream it replaces).
void spawn_output_task(std::shared_ptr<SessionManager> manager, Uuid session_id,
                       BroadcastReceiver<OutputChunk> receiver, std::uint64_t last_seq, StreamSinks sinks,
                       rpc::ConnectionSessionState& streams);

// `from`: the node whose stream of the session's output to relay (rpc::Unreachable when it
// cannot be asked, rpc::NotHere when the leader asked for an unknown owner never begins it);
// none to follow the session here.
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Attach>> attach_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, StreamSinks sinks, Uuid session_id,
    std::optional<rpc::OutputFrom> from);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::Detach>> detach_stream(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, Uuid session_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::OpenSession>> open_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, Uuid session_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::CloseSession>> close_session(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, Uuid session_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SubscribeOutput>> subscribe_session_output(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, StreamSinks sinks, Uuid session_id,
    std::optional<std::uint64_t> from_seq, std::optional<rpc::OutputFrom> from);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UnsubscribeOutput>> unsubscribe_session_output(
    SessionNeeds state, std::shared_ptr<rpc::ConnectionSessionState> streams, Uuid session_id);

}  // namespace velk::sessions
