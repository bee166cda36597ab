#include "daemon/core/daemon_state.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/sessions/session_lane_handlers.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto target = resolve_task_target(*state->cluster, request.node_id);
    if (target.kind == TaskTarget::Kind::invalid) co_return Replies{invalid_node_id_error()};
    if (target.kind == TaskTarget::Kind::remote) {
        T copy = request;
        copy.node_id.reset();
        wire::ClientMessage forwarded(std::move(copy));
        auto out = co_await forward_task_request(*state->cluster, target.node, forwarded);
        co_return out;
    }
    // The scheduler's handlers are not wired into this daemon yet.
    co_return Replies{not_available(message)};
}

asio::awaitable<Replies> refuse(const wire::ClientMessage& message) { co_return Replies{not_available(message)}; }

}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<Replies> handle_task_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::CreateTask: return route<cm::CreateTask>(state, message);
        case K::GetTask: return route<cm::GetTask>(state, message);
        case K::ListTaskRuns: return route<cm::ListTaskRuns>(state, message);
        case K::UpdateTask: return route<cm::UpdateTask>(state, message);
        case K::DeleteTask: return route<cm::DeleteTask>(state, message);
        case K::CancelTask: return route<cm::CancelTask>(state, message);
        case K::TriggerTask: return route<cm::TriggerTask>(state, message);
        case K::ClearTaskRuns: return route<cm::ClearTaskRuns>(state, message);
        default: return refuse(message);
    }
}

}  // namespace velk::server
