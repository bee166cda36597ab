// The session requests in the handler table, whichever lane of the connection runs them.
#include "daemon/sessions/session_requests.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/reply_channel.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_files.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_history.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "util/error.hpp"

namespace velk::sessions {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// A new or adopted session reaches its requester as the reply, which is never shed (a client
// that pipelines many learns every id), and every other client through the broadcast.
template <K Kind>
wire::Answer<Kind> announce_created(const SessionNeeds& state, const rpc::Request& req, wire::Answer<Kind> replies) {
    if (const auto* created = replies.template get_if<sm::SessionCreated>())
        state.channels->session_created_tx.send(
            {std::make_shared<const wire::SessionInfo>(created->session), req.connection->connection_id});
    return replies;
}

// Input delivered to a session of this node marks its project active (at most once every 30
// seconds); input refused (read-only, no terminal) changes nothing.
template <K Kind>
void touch_project(const SessionNeeds& state, const Uuid& session_id, wire::Answer<Kind>& replies) {
    if (!replies.empty()) return;
    auto project_svc = state.project_service->get();
    if (!project_svc) return;
    if (auto updated = project_svc->touch_project_last_active(session_id)) replies.send(std::move(*updated));
}

// The kind a session request `serve` answers, by its type.
template <auto serve>
using Served = std::invoke_result_t<decltype(serve), SessionNeeds, rpc::Request>;

// A session request the daemon cannot serve without its session manager. Not a coroutine
// itself: a keystroke takes no frame more than its handler's.
template <auto serve>
rpc::KindHandler<Served<serve>::value_type::kind, SessionNeeds> with_sessions() {
    return [](SessionNeeds state, rpc::Request req) -> Served<serve> {
        if (!state.session_manager) return rpc::refuse<Served<serve>::value_type::kind>();
        return serve(std::move(state), std::move(req));
    };
}

// The stream requests change what the asking connection receives: only a connection's stream
// lane hands its streams over.
template <auto serve>
rpc::KindHandler<Served<serve>::value_type::kind, SessionNeeds> with_streams() {
    return [](SessionNeeds state, rpc::Request req) -> Served<serve> {
        if (!state.session_manager || !req.connection->streams) return rpc::refuse<Served<serve>::value_type::kind>();
        return serve(std::move(state), std::move(req));
    };
}

StreamSinks sinks_of(const rpc::Request& req) {
    return {req.connection->output, std::nullopt,
            sessions::client_label(req.connection->connection_id, req.connection->client_name)};
}

asio::awaitable<wire::Answer<K::ListSessions>> list_sessions_request(SessionNeeds state, rpc::Request req) {
    // Asked by this connection's client: written to it as text, as its reply would be.
    if (!req.connection->forwarded && req.connection->outbound.pending_counter()) {
        auto text = sessions::session_list_text(*state.session_manager);
        log::debug(log_target::server_session_handlers, "ws: ListSessions - returning sessions",
                   {{"bytes", text.size()}});
        const auto reply = rpc::ReplyChannel<sm::SessionList>::of<K::ListSessions>(req);
        // In the room its answer took.
        auto room = req.connection->answer_room ? req.connection->answer_room->take(text.size()) : MemoryHold{};
        if (auto failure = reply.send_encoded<sm::SessionList>(std::move(text), std::move(room)))
            throw Error(std::move(*failure));
        co_return wire::no_reply;
    }
    auto out = sessions::session_list_reply(*state.session_manager);
    log::debug(log_target::server_session_handlers, "ws: ListSessions - returning sessions",
               {{"count", out.sessions.size()}});
    co_return out;
}

asio::awaitable<wire::Answer<K::NewSession>> new_session_request(SessionNeeds state, rpc::Request req) {
    auto default_user = effective_session_user(*state.config->get());
    auto request = req.as<cm::NewSession>();
    auto out = co_await sessions::new_session(state, std::move(request), std::move(default_user),
                                              req.connection->client_name, req.connection->connection_id);
    co_return announce_created(state, req, std::move(out));
}

asio::awaitable<wire::Answer<K::AdoptSession>> adopt_session_request(SessionNeeds state, rpc::Request req) {
    auto out = co_await sessions::adopt_session(state, req.as<cm::AdoptSession>());
    co_return announce_created(state, req, std::move(out));
}

asio::awaitable<wire::Answer<K::OpenTerminal>> open_terminal_request(SessionNeeds state, rpc::Request req) {
    auto request = req.as<cm::OpenTerminal>();
    co_return co_await sessions::open_terminal(state, std::move(request));
}

// A request acts for the connection it names in `ctx`: a client's own (whatever connection id
// the request carries), or for one a peer forwarded, the client connection that request names
// (the one its claim was forwarded for too); one that names none holds no claim.
asio::awaitable<wire::Answer<K::SendInput>> send_input_request(SessionNeeds state, rpc::Request req) {
    auto& m = req.take<cm::SendInput>();
    auto replies =
        co_await sessions::send_input(state, m.session_id, std::move(m.input), req.connection->connection_id);
    touch_project(state, m.session_id, replies);
    co_return replies;
}

asio::awaitable<wire::Answer<K::SendPtyInput>> send_pty_input_request(SessionNeeds state, rpc::Request req) {
    auto& m = req.take<cm::SendPtyInput>();
    auto replies =
        co_await sessions::send_pty_input(state, m.session_id, std::move(m.data), req.connection->connection_id);
    touch_project(state, m.session_id, replies);
    co_return replies;
}

// A keystroke for a terminal that runs here, written on the connection's own loop: what the
// router and the handler above would do for it, with one look-up of the session and the same
// rule (SessionState::pty_input_by). Anything else (another node's session, an ended one, a
// refusal, a project activity to store: no database write on that loop) takes the lane and the
// router.
std::optional<wire::Answer<K::SendPtyInput>> pty_input_in_loop(const SessionNeeds& state,
                                                               const rpc::ConnectionContext& connection,
                                                               wire::ClientMessage& message) {
    if (!state.session_manager) return std::nullopt;
    auto& m = *message.get_if<cm::SendPtyInput>();
    const auto held_back = [&state](const Uuid& project) {
        const auto service = state.project_service->get();
        return service && service->project_touch_due(project);
    };
    const auto size = m.data.size();
    try {
        if (!state.session_manager->input().write_pty_input_now(m.session_id, m.data, connection.connection_id,
                                                                held_back))
            return std::nullopt;
        if (log::enabled(log::Level::debug, log_target::server_session_handlers))
            log::debug(log_target::server_session_handlers, "send_pty_input: received request",
                       {{"session_id", m.session_id.to_string()}, {"data_len", size}});
        return wire::no_reply;
    } catch (const std::exception& e) {
        log::warn(log_target::server_session_handlers, "send_pty_input failed",
                  {{"session_id", m.session_id.to_string()}, {"error", e.what()}});
        return rpc::error_message(e.what());
    }
}

asio::awaitable<wire::Answer<K::ResizePty>> resize_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::ResizePty>();
    log::debug(log_target::server_session_handlers, "handle_resize_pty called",
               {{"session_id", m.session_id.to_string()},
                {"request_id", m.request_id.to_string()},
                {"rows", m.rows},
                {"cols", m.cols},
                {"is_forwarded", req.connection->forwarded}});
    co_return co_await sessions::handle_resize_pty(state, m.session_id, m.request_id, m.rows, m.cols,
                                                   req.connection->connection_id);
}

// A claim is held under the asking connection's id, which is what the write check compares
// against; the name shown is the one the request gives, else the one the connection gave, else
// the connection's id (a peer's forwarded claim names its client's in the request).
asio::awaitable<wire::Answer<K::ClaimSession>> claim_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::ClaimSession>();
    std::string client =
        m.client_name ? *m.client_name : req.connection->client_name.value_or(req.connection->connection_id);
    co_return co_await sessions::claim_session(state, m.session_id, std::move(client), req.connection->connection_id,
                                               m.reclaim_connection_ids, m.force);
}

asio::awaitable<wire::Answer<K::Attach>> attach_request(SessionNeeds state, rpc::Request req) {
    auto sinks = sinks_of(req);
    co_return co_await sessions::attach_session(state, req.connection->streams, std::move(sinks),
                                                req.as<cm::Attach>().session_id, req.output_from);
}

asio::awaitable<wire::Answer<K::Detach>> detach_request(SessionNeeds state, rpc::Request req) {
    co_return co_await sessions::detach_stream(state, req.connection->streams, req.as<cm::Detach>().session_id);
}

asio::awaitable<wire::Answer<K::OpenSession>> open_session_request(SessionNeeds state, rpc::Request req) {
    co_return co_await sessions::open_session(state, req.connection->streams, req.as<cm::OpenSession>().session_id);
}

asio::awaitable<wire::Answer<K::CloseSession>> close_session_request(SessionNeeds state, rpc::Request req) {
    co_return co_await sessions::close_session(state, req.connection->streams, req.as<cm::CloseSession>().session_id);
}

asio::awaitable<wire::Answer<K::SubscribeOutput>> subscribe_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::SubscribeOutput>();
    auto sinks = sinks_of(req);
    sinks.resync = rpc::ReplyChannel<sm::ResyncRequired>::of<K::SubscribeOutput>(req);
    co_return co_await sessions::subscribe_session_output(state, req.connection->streams, std::move(sinks),
                                                          m.session_id, m.from_seq, req.output_from);
}

asio::awaitable<wire::Answer<K::UnsubscribeOutput>> unsubscribe_request(SessionNeeds state, rpc::Request req) {
    co_return co_await sessions::unsubscribe_session_output(state, req.connection->streams,
                                                            req.as<cm::UnsubscribeOutput>().session_id);
}

// SessionKilled answers the requester (a peer's too, which relays it to its client) and reaches
// every other connection of this node through the broadcast.
asio::awaitable<wire::Answer<K::KillSession>> kill_request(SessionNeeds state, rpc::Request req) {
    const auto id = req.as<cm::KillSession>().session_id;
    auto replies = co_await sessions::kill_session(state, id, !req.connection->forwarded);
    if (replies.get_if<sm::SessionKilled>())
        state.channels->session_killed_tx.send({id, req.connection->connection_id});
    co_return replies;
}

asio::awaitable<wire::Answer<K::RenameSession>> rename_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::RenameSession>();
    co_return co_await sessions::rename_session(state, m.session_id, m.name);
}

asio::awaitable<wire::Answer<K::TagSession>> tag_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::TagSession>();
    co_return co_await sessions::tag_session(state, m.session_id, m.tags);
}

asio::awaitable<wire::Answer<K::SetSessionAttention>> attention_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::SetSessionAttention>();
    co_return co_await sessions::set_session_attention(state, m.session_id, m.waiting, m.reason, m.prompt);
}

asio::awaitable<wire::Answer<K::GetSessionHistory>> history_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::GetSessionHistory>();
    co_return co_await sessions::get_session_history(state, m.session_id, m.limit, m.client_cols, m.tail_rows,
                                                     req.connection->answer_room);
}

asio::awaitable<wire::Answer<K::GetSessionHistoryPage>> history_page_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::GetSessionHistoryPage>();
    co_return co_await sessions::get_session_history_page(state, m.session_id, m.client_cols, m.generation,
                                                          m.before_row, m.max_rows, req.connection->answer_room);
}

asio::awaitable<wire::Answer<K::ExportSession>> export_request(SessionNeeds state, rpc::Request req) {
    const auto id = req.as<cm::ExportSession>().session_id;
    log::info(log_target::server_session_handlers, "ws: ExportSession requested", {{"session_id", id.to_string()}});
    co_return co_await sessions::export_session(state, id, req.connection->answer_room);
}

asio::awaitable<wire::Answer<K::SaveSessionFile>> save_file_request(SessionNeeds state, rpc::Request req) {
    const auto& m = req.as<cm::SaveSessionFile>();
    co_return co_await sessions::save_session_file(state, m.session_id, m.request_id, m.filename, m.data);
}

// Served by another node, a new session or a kill is answered by that node while this node pushes
// the change it replicates from there to every client: the asker is told once (SessionNews).
rpc::EntryOptions answered_once(NeedsOf<SessionNeeds> needs) {
    rpc::EntryOptions options;
    options.while_forwarded = [needs](const rpc::ConnectionContext& ctx) {
        return needs().channels->news.awaiting(ctx.connection_id);
    };
    options.after_forward = [needs](std::shared_ptr<const rpc::ConnectionContext> ctx, wire::ClientMessage,
                                    rpc::Replies replies) -> asio::awaitable<rpc::Replies> {
        const auto channels = needs().channels;
        auto& news = channels->news;
        std::erase_if(replies, [&](const wire::ServerMessage& reply) {
            const auto kind = reply.kind();
            if (kind != wire::ServerMessage::Kind::SessionCreated && kind != wire::ServerMessage::Kind::SessionKilled)
                return false;
            return !news.answer(ctx->connection_id, rpc::encode_server_message(reply));
        });
        co_return replies;
    };
    return options;
}

}  // namespace

void register_session_requests(rpc::HandlerTable& table, NeedsOf<SessionNeeds> needs) {
    auto handlers = table.of(needs);
    handlers.add<K::ListSessions>(with_sessions<list_sessions_request>());
    handlers.add<K::NewSession>(with_sessions<new_session_request>(), answered_once(needs));
    handlers.add<K::AdoptSession>(adopt_session_request);
    handlers.add<K::OpenTerminal>(with_sessions<open_terminal_request>());
    handlers.add<K::SendInput>(with_sessions<send_input_request>());
    rpc::KindOptions<K::SendPtyInput> keystrokes;
    keystrokes.in_loop = [needs](const rpc::ConnectionContext& connection, wire::ClientMessage& message) {
        return pty_input_in_loop(needs(), connection, message);
    };
    handlers.add<K::SendPtyInput>(with_sessions<send_pty_input_request>(), std::move(keystrokes));
    handlers.add<K::ResizePty>(with_sessions<resize_request>());
    handlers.add<K::ClaimSession>(with_sessions<claim_request>());
    handlers.add<K::Attach>(with_streams<attach_request>());
    handlers.add<K::Detach>(with_streams<detach_request>());
    handlers.add<K::OpenSession>(with_streams<open_session_request>());
    handlers.add<K::CloseSession>(with_streams<close_session_request>());
    handlers.add<K::SubscribeOutput>(with_streams<subscribe_request>());
    handlers.add<K::UnsubscribeOutput>(with_streams<unsubscribe_request>());
    handlers.add<K::KillSession>(with_sessions<kill_request>(), answered_once(needs));
    handlers.add<K::RenameSession>(with_sessions<rename_request>());
    handlers.add<K::TagSession>(with_sessions<tag_request>());
    handlers.add<K::SetSessionAttention>(with_sessions<attention_request>());
    handlers.add<K::GetSessionHistory>(with_sessions<history_request>());
    handlers.add<K::GetSessionHistoryPage>(with_sessions<history_page_request>());
    handlers.add<K::ExportSession>(with_sessions<export_request>());
    rpc::KindOptions<K::SaveSessionFile> sized;
    sized.check = [](const wire::ClientMessage& message) {
        const auto& m = *message.get_if<cm::SaveSessionFile>();
        return sessions::oversized_session_file(m.session_id, m.request_id, m.data.size());
    };
    handlers.add<K::SaveSessionFile>(with_sessions<save_file_request>(), std::move(sized));
}

}  // namespace velk::sessions
