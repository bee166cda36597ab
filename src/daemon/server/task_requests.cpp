#include "daemon/daemon_state.hpp"
#include "daemon/server/forwarding.hpp"
#include "daemon/server/node_routing.hpp"
#include "daemon/server/routed_requests.hpp"
#include "daemon/server/session_lane_handlers.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    const T& request = *message.get_if<T>();
    auto target = resolve_task_target(*state->cluster, request.node_id);
    switch (target.kind) {
        case TaskTarget::Kind::invalid: co_return Replies{invalid_node_id_error()};
        case TaskTarget::Kind::remote: {
            T forwarded = request;
            forwarded.node_id.reset();
            co_return co_await forward_task_request(*state->cluster, target.node, wire::ClientMessage(std::move(forwarded)));
        }
        case TaskTarget::Kind::local: break;
    }
    // The scheduler's handlers are not wired into this daemon yet.
    co_return Replies{not_available(message)};
}

}  // namespace

asio::awaitable<Replies> handle_task_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message) {
    switch (message.kind()) {
        case K::CreateTask: co_return co_await route<cm::CreateTask>(state, message);
        case K::GetTask: co_return co_await route<cm::GetTask>(state, message);
        case K::ListTaskRuns: co_return co_await route<cm::ListTaskRuns>(state, message);
        case K::UpdateTask: co_return co_await route<cm::UpdateTask>(state, message);
        case K::DeleteTask: co_return co_await route<cm::DeleteTask>(state, message);
        case K::CancelTask: co_return co_await route<cm::CancelTask>(state, message);
        case K::TriggerTask: co_return co_await route<cm::TriggerTask>(state, message);
        case K::ClearTaskRuns: co_return co_await route<cm::ClearTaskRuns>(state, message);
        default: co_return Replies{not_available(message)};
    }
}

}  // namespace velk::server
