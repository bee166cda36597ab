#include "daemon/sessions/sessions_module.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/dispatch_delivery.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/sessions/reaper.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "daemon/sessions/session_lane_handlers.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::session {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// SessionCreated of a new or adopted session reaches every client, the requester included,
// through the broadcast; the other replies go to the requester.
Replies publish_created(DaemonState& state, Replies replies) {
    Replies rest;
    for (auto& reply : replies) {
        if (auto* created = reply.get_if<sm::SessionCreated>()) {
            state.session_created_tx.send(std::make_shared<const wire::SessionInfo>(std::move(created->session)));
            continue;
        }
        rest.push_back(std::move(reply));
    }
    return rest;
}

asio::awaitable<Replies> list_sessions_request(rpc::Request req) {
    if (!req.state->session_manager) co_return Replies{server::not_available(req.message)};
    auto out = co_await server::list_sessions(req.state);
    std::size_t count = 0;
    for (const auto& r : out)
        if (const auto* list = r.get_if<sm::SessionList>()) count += list->sessions.size();
    log::debug(log_target::server_session_handlers, "ws: ListSessions - returning sessions", {{"count", count}});
    co_return out;
}

asio::awaitable<Replies> new_session_request(rpc::Request req) {
    if (!req.state->session_manager) co_return Replies{server::not_available(req.message)};
    auto default_user = req.state->config->get()->default_session_user;
    auto request = req.as<cm::NewSession>();
    const bool forwarded = req.connection.connection_id == server::kForwardedConnectionId;
    auto out = co_await server::new_session(*req.state, std::move(request), std::move(default_user), forwarded);
    co_return publish_created(*req.state, std::move(out));
}

asio::awaitable<Replies> adopt_session_request(rpc::Request req) {
    auto out = co_await server::adopt_session(req.state, req.as<cm::AdoptSession>());
    co_return publish_created(*req.state, std::move(out));
}

asio::awaitable<Replies> open_terminal_request(rpc::Request req) {
    if (!req.state->session_manager) co_return Replies{server::not_available(req.message)};
    auto request = req.as<cm::OpenTerminal>();
    co_return co_await server::open_terminal(*req.state, std::move(request));
}

// Input reaching the request lane (a dispatcher call of its own) is served as the input lane would.
asio::awaitable<Replies> input_request(rpc::Request req) {
    co_return co_await server::handle_io_message(req.state, req.connection.connection_id,
                                                 req.connection.client_name, req.message);
}

class SessionsModule final : public DaemonModule {
public:
    std::string_view name() const override { return "sessions"; }
    void register_handlers(rpc::HandlerTable& table) override {
        table.add(K::ListSessions, list_sessions_request);
        table.add(K::NewSession, new_session_request);
        table.add(K::AdoptSession, adopt_session_request);
        table.add(K::OpenTerminal, open_terminal_request);
        table.add({K::SendInput, K::SendPtyInput, K::ResizePty}, input_request);
    }
    asio::awaitable<void> start(std::shared_ptr<DaemonState> state) override {
        if (state->session_manager) start_session_reaper(state->session_manager);
        co_return;
    }
};

}  // namespace

std::unique_ptr<DaemonModule> make_sessions_module() { return std::make_unique<SessionsModule>(); }

}  // namespace velk::session
