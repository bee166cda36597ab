#include "daemon/sessions/session_pushes.hpp"

#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/shared_encoding.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_lane_handlers.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {

namespace {

namespace asio = boost::asio;
namespace sm = wire::server_message;
using rpc::PushConnection;
using rpc::PushOutcome;

// News that answers `conn`'s own request, served by another node: sent as that answer, or not at
// all when the answer told it already; nothing when it is not such news (it goes as an event).
std::optional<rpc::SendStatus> send_own_news(SessionNews& news, PushConnection& conn,
                                             const std::shared_ptr<const void>& key,
                                             const std::function<wire::ServerMessage()>& build) {
    if (!news.tracks(conn.id())) return std::nullopt;
    std::string text;
    try {
        text = key ? *rpc::shared_event_text(key, build) : rpc::encode_server_message(build());
    } catch (const std::exception& e) {
        return rpc::SendStatus(e.what());
    }
    switch (news.push(conn.id(), text)) {
        case SessionNews::Push::drop: return rpc::SendStatus{};
        case SessionNews::Push::as_reply: return conn.send_shared_answer(key, build);
        case SessionNews::Push::as_event: break;
    }
    return std::nullopt;
}

// A session's creation or end for `conn` (`key` null: a message of this connection alone): as an
// event, as the answer to its own request served by another node, or not at all when that answer
// told it already.
rpc::SendStatus send_news(SessionNews& news, PushConnection& conn, const std::shared_ptr<const void>& key,
                          const std::function<wire::ServerMessage()>& build) {
    if (auto own = send_own_news(news, conn, key, build)) return *own;
    return key ? conn.send_shared(key, build) : conn.send(build());
}

asio::awaitable<PushOutcome> push_session_killed(Lasting<SessionNews> answers, Lasting<PushConnection> conn,
                                                 RecvResult<Announced<Uuid>> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "session_killed broadcast lagged")) co_return *o;
    const Uuid id = r.value->value;
    // The requester, answered already, stops receiving the session's output all the same.
    if (rpc::answered_here(*conn, *r.value)) {
        conn->session_streams().end_stream(id);
        co_return PushOutcome::next;
    }
    const std::function<wire::ServerMessage()> build = [&] { return wire::ServerMessage(sm::SessionKilled{id}); };
    // So does the asker of a kill another node served, told by its answer or by this as its answer.
    if (auto own = send_own_news(*answers, *conn, nullptr, build)) {
        conn->session_streams().end_stream(id);
        co_return PushOutcome::next;
    }
    // A client that follows the session gets what its stream still holds first, and is told of
    // the end by the stream, after it.
    if (conn->session_streams().session_ended(id) != rpc::ConnectionSessionState::Ended::tell)
        co_return PushOutcome::next;
    log::info(log_target::server_ws, "ws: broadcasting SessionKilled to client", {{"session_id", id.to_string()}});
    conn->send(build());
    co_return PushOutcome::next;
}

// The node a pushed record names: on a cluster member the one node_to_name gives, and nothing at
// all (the record is not pushed) when no node is known to run the session.
struct NamedNode {
    bool told = true;
    std::optional<Uuid> node_id;
};

asio::awaitable<NamedNode> node_of(std::weak_ptr<SessionManager> weak, SessionInfoPtr info) {
    auto manager = weak.lock();
    auto node = manager ? manager->ownership().link() : nullptr;
    if (!node || node->node_id().is_nil()) co_return NamedNode{true, info->node_id};
    const auto answer = co_await cluster_sessions(*node).state_session_owner(info->id);
    const auto owner = answer.kind == SessionOwner::Kind::node ? std::optional(answer.node_id) : std::nullopt;
    const bool own = !owner && !info->node_id && manager->lookups().is_own_session(info->id);
    auto named = node_to_name(owner, info->node_id, own, node->node_id());
    co_return NamedNode{named.has_value(), named};
}

// What a pushed record is told with: the table that names its node, and the news of the
// clients answered already.
struct RecordPush {
    std::weak_ptr<SessionManager> manager;
    std::shared_ptr<SessionChannels> channels;
};

template <typename Message>
asio::awaitable<PushOutcome> push_session_record(RecordPush push, Lasting<PushConnection> conn, SessionInfoPtr info) {
    // Every connection finds the same node, so the first one's message is shared.
    const auto named = co_await node_of(push.manager, info);
    if (!named.told) {
        log::debug(log_target::server_ws, "ws: not telling a session whose owner is unknown",
                   {{"session_id", info->id.to_string()}});
        co_return PushOutcome::next;
    }
    const auto& node_id = named.node_id;
    const std::function<wire::ServerMessage()> build = [&] {
        Message m{*info};
        m.session.node_id = node_id;
        return wire::ServerMessage(std::move(m));
    };
    if constexpr (std::is_same_v<Message, sm::SessionCreated>)
        co_return rpc::pushed(send_news(push.channels->news, *conn, info, build));
    co_return rpc::pushed(conn->send_shared(info, build));
}

asio::awaitable<PushOutcome> push_session_created(RecordPush push, Lasting<PushConnection> conn,
                                                  RecvResult<Announced<SessionInfoPtr>> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "session_created broadcast lagged")) co_return *o;
    if (rpc::answered_here(*conn, *r.value)) co_return PushOutcome::next;
    const auto& info = r.value->value;
    log::info(log_target::server_ws, "ws: broadcasting SessionCreated to client",
              {{"session_id", info->id.to_string()}});
    co_return co_await push_session_record<sm::SessionCreated>(push, conn, info);
}

asio::awaitable<PushOutcome> push_session_updated(RecordPush push, Lasting<PushConnection> conn,
                                                  RecvResult<SessionInfoPtr> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "session_resized broadcast lagged")) co_return *o;
    co_return co_await push_session_record<sm::SessionUpdated>(push, conn, *r.value);
}

// A claim taken, taken over or released, on this node or on another one.
asio::awaitable<PushOutcome> push_session_claimed(Lasting<PushConnection> conn, RecvResult<SessionClaimChange> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "session_claimed broadcast lagged")) co_return *o;
    const auto& claim = *r.value;
    co_return rpc::pushed(conn->send(sm::SessionClaimed{claim.session_id, claim.claimed_by, claim.claim_id}));
}

asio::awaitable<PushOutcome> push_agent_idle(Lasting<PushConnection> conn, RecvResult<AgentIdleEvent> r,
                                             std::string_view lag) {
    if (auto o = rpc::lagged_or_closed(*conn, r, lag)) co_return *o;
    const auto& e = *r.value;
    co_return rpc::pushed(conn->send(sm::AgentIdle{e.session_id, e.chat_id, e.session_name, e.working_dir, e.detail}));
}

}  // namespace

void register_session_pushes(rpc::ClientPushes& pushes, const SessionNeeds& state) {
    // The pushes hold no table: a daemon that let its table go lists nothing more.
    const RecordPush push{state.session_manager, state.channels};
    const bool runs_sessions = state.session_manager != nullptr;
    // Every connection starts with the session list.
    pushes.on_connect(
        [push, runs_sessions]() -> asio::awaitable<rpc::Replies> {
            auto manager = push.manager.lock();
            if (!manager && runs_sessions) co_return rpc::Replies{};
            co_return co_await sessions::list_sessions(std::move(manager));
        },
        [push](std::size_t size) -> std::optional<std::string> {
            auto manager = push.manager.lock();
            if (!manager) return std::nullopt;
            return sessions::session_list_text(*manager, size);
        });
    pushes.on_release_claims([push](std::string connection_id) -> asio::awaitable<std::size_t> {
        auto manager = push.manager.lock();
        auto released = co_await sessions::release_connection_claims(std::move(manager), std::move(connection_id));
        co_return released.size();
    });
    pushes.on_detach([push](const Uuid& id) { sessions::detach_session(push.manager.lock().get(), id); });
    // The end a follower's stream carries tells the asker of a kill another node served once, as
    // the end this node pushes does.
    pushes.on_stream_end([channels = push.channels](const std::string& connection, std::string_view text) {
        auto& news = channels->news;
        return !news.tracks(connection) || news.push(connection, text) != SessionNews::Push::drop;
    });
    auto& channels = *state.channels;
    pushes.add<Announced<Uuid>>(channels.session_killed_tx,
                                [push](Lasting<PushConnection> conn, RecvResult<Announced<Uuid>> r) {
                                    return push_session_killed(push.channels->news, conn, r);
                                });
    pushes.add<Announced<SessionInfoPtr>>(
        channels.session_created_tx, [push](Lasting<PushConnection> conn, RecvResult<Announced<SessionInfoPtr>> r) {
            return push_session_created(push, conn, r);
        });
    if (auto manager = state.session_manager) {
        auto& news = manager->broadcasts();
        pushes.add<SessionInfoPtr>(news.session_updated,
                                   [push](Lasting<PushConnection> conn, RecvResult<SessionInfoPtr> r) {
                                       return push_session_updated(push, conn, r);
                                   });
        pushes.add<SessionClaimChange>(news.claim, push_session_claimed);
        pushes.add<AgentIdleEvent>(news.agent_idle, [](Lasting<PushConnection> conn, RecvResult<AgentIdleEvent> r) {
            return push_agent_idle(conn, r, "agent_idle broadcast lagged");
        });
    }
    pushes.add<AgentIdleEvent>(channels.remote_agent_idle_tx,
                               [](Lasting<PushConnection> conn, RecvResult<AgentIdleEvent> r) {
                                   return push_agent_idle(conn, r, "remote_agent_idle broadcast lagged");
                               });
}

}  // namespace velk::sessions
