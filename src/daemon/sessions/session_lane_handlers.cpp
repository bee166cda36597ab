#include "daemon/sessions/session_lane_handlers.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_files.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_history.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/projects/project_service.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

// Input to a session of this node marks its project active (at most once every 30 seconds).
void touch_project(DaemonState& state, const Uuid& session_id, Replies& replies) {
    if (!state.projects) return;
    if (auto updated = state.projects->touch_project_last_active(session_id)) replies.push_back(std::move(*updated));
}

}  // namespace

wire::ServerMessage not_available(wire::ClientMessage::Kind kind) {
    return error_message(std::string(wire::client_message_name(kind)) + " is not available on this daemon");
}

wire::ServerMessage not_available(const wire::ClientMessage& message) { return not_available(message.kind()); }

asio::awaitable<Replies> refuse(const wire::ClientMessage& message) { co_return Replies{not_available(message)}; }

asio::awaitable<Replies> handle_io_message(std::shared_ptr<DaemonState> state, const std::string& connection_id,
                                           const std::optional<std::string>& client_name, wire::ClientMessage message) {
    if (!state->session_manager) co_return Replies{not_available(message)};
    // The connection id inside a request is never trusted: the requesting connection acts.
    if (auto* m = message.get_if<cm::SendInput>()) {
        auto replies = co_await send_input(*state, m->session_id, std::move(m->input), connection_id);
        touch_project(*state, m->session_id, replies);
        co_return replies;
    }
    if (auto* m = message.get_if<cm::SendPtyInput>()) {
        auto replies = co_await send_pty_input(*state, m->session_id, std::move(m->data), connection_id);
        touch_project(*state, m->session_id, replies);
        co_return replies;
    }
    if (auto* m = message.get_if<cm::ResizePty>())
        co_return co_await handle_resize_pty(*state, m->session_id, m->request_id, m->rows, m->cols, connection_id, false);
    if (auto* m = message.get_if<cm::ClaimSession>()) {
        // A direct client's claim is held under its own connection id, which is what the write
        // check compares against.
        co_return co_await claim_session(*state, m->session_id, client_name.value_or("unknown"), connection_id,
                                         std::move(m->reclaim_connection_ids), m->force, false);
    }
    throw Error("handle_io_message called with non-IO message");
}

asio::awaitable<Replies> handle_stream_message(std::shared_ptr<DaemonState> state, ReplySender reply,
                                               std::shared_ptr<ConnectionSessionState> streams, OutputSender output,
                                               const std::string& connection_id,
                                               const std::optional<std::string>& client_name,
                                               wire::ClientMessage message) {
    if (!state->session_manager) co_return Replies{not_available(message)};
    StreamSinks sinks{std::move(output), std::move(reply), client_label(connection_id, client_name)};
    switch (message.kind()) {
        case K::Attach:
            co_return co_await attach_session(*state, streams, std::move(sinks), message.get_if<cm::Attach>()->session_id);
        case K::Detach: co_return co_await detach_stream(*state, streams, message.get_if<cm::Detach>()->session_id);
        case K::OpenSession:
            co_return co_await open_session(*state, streams, message.get_if<cm::OpenSession>()->session_id);
        case K::CloseSession:
            co_return co_await close_session(*state, streams, message.get_if<cm::CloseSession>()->session_id);
        case K::SubscribeOutput: {
            auto* m = message.get_if<cm::SubscribeOutput>();
            co_return co_await subscribe_session_output(*state, streams, std::move(sinks), m->session_id, m->from_seq);
        }
        case K::UnsubscribeOutput:
            co_return co_await unsubscribe_session_output(*state, streams,
                                                          message.get_if<cm::UnsubscribeOutput>()->session_id);
        default: throw Error("handle_stream_message called with non-stream message");
    }
}

asio::awaitable<void> spawn_new_session_task(std::shared_ptr<DaemonState> state, wire::ClientMessage message,
                                             ReplySender reply) {
    auto* m = message.get_if<cm::NewSession>();
    if (!m) co_return;
    if (!state->session_manager) {
        co_await reply.push(not_available(message));
        co_return;
    }
    auto default_user = state->config->get()->default_session_user;
    auto replies = co_await new_session(*state, std::move(*m), std::move(default_user), false);
    for (auto& r : replies) {
        if (auto* created = r.get_if<sm::SessionCreated>()) {
            state->session_created_tx.send(std::make_shared<const wire::SessionInfo>(std::move(created->session)));
            continue;
        }
        if (!co_await reply.push(std::move(r))) co_return;
    }
}

asio::awaitable<void> run_request_offloop(wire::ClientMessage message, std::shared_ptr<DaemonState> state,
                                          ReplySender reply) {
    if (!state->session_manager) {
        co_await reply.push(not_available(message));
        co_return;
    }
    auto& s = *state;
    Replies replies;
    switch (message.kind()) {
        case K::KillSession: {
            const auto id = message.get_if<cm::KillSession>()->session_id;
            replies = co_await kill_session(s, id, false);
            bool killed = false;
            for (const auto& r : replies) killed = killed || r.kind() == wire::ServerMessage::Kind::SessionKilled;
            if (killed) {
                // Every connection, the requester's included, pushes it once from the broadcast.
                s.session_killed_tx.send(id);
                co_return;
            }
            break;
        }
        case K::RenameSession: {
            auto* m = message.get_if<cm::RenameSession>();
            replies = co_await rename_session(s, m->session_id, std::move(m->name));
            break;
        }
        case K::TagSession: {
            auto* m = message.get_if<cm::TagSession>();
            replies = co_await tag_session(s, m->session_id, std::move(m->tags));
            break;
        }
        case K::SetSessionAttention: {
            auto* m = message.get_if<cm::SetSessionAttention>();
            replies = co_await set_session_attention(s, m->session_id, m->waiting, std::move(m->reason), std::move(m->prompt));
            break;
        }
        case K::GetSessionHistory: {
            auto* m = message.get_if<cm::GetSessionHistory>();
            replies = co_await get_session_history(s, m->session_id, m->limit, m->client_cols, m->tail_rows);
            break;
        }
        case K::GetSessionHistoryPage: {
            auto* m = message.get_if<cm::GetSessionHistoryPage>();
            replies = co_await get_session_history_page(s, m->session_id, m->client_cols, m->generation, m->before_row,
                                                        m->max_rows);
            break;
        }
        case K::ExportSession: {
            const auto id = message.get_if<cm::ExportSession>()->session_id;
            log::info(log_target::server_session_handlers, "ws: ExportSession requested",
                      {{"session_id", id.to_string()}});
            replies = co_await export_session(s, id);
            break;
        }
        case K::SaveSessionFile: {
            auto* m = message.get_if<cm::SaveSessionFile>();
            replies = co_await save_session_file(s, m->session_id, std::move(m->request_id), std::move(m->filename),
                                                 std::move(m->data));
            break;
        }
        default: throw Error("run_request_offloop called with non-offloop message");
    }
    for (auto& r : replies)
        if (!co_await reply.push(std::move(r))) co_return;
}

asio::awaitable<Replies> list_sessions(std::shared_ptr<DaemonState> state) {
    if (!state->session_manager) co_return Replies{wire::ServerMessage(sm::SessionList{})};
    co_return co_await list_session_replies(*state);
}

asio::awaitable<std::vector<Uuid>> release_connection_claims(std::shared_ptr<DaemonState> state, std::string connection_id) {
    if (!state->session_manager) co_return std::vector<Uuid>{};
    co_return co_await state->session_manager->release_connection_claims(std::move(connection_id));
}

void detach_session(DaemonState& state, const Uuid& session_id) {
    if (!state.session_manager) return;
    try {
        state.session_manager->detach(session_id);
    } catch (const std::exception&) {
    }
}

}  // namespace velk::server
