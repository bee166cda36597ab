#include "daemon/core/daemon_state.hpp"
#include "daemon/rpc/forwarding.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/routed_requests.hpp"
#include "daemon/rpc/message_codec.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace cm = wire::client_message;
using K = wire::ClientMessage::Kind;

namespace {

template <typename T>
asio::awaitable<Replies> route(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message,
                               LocalTaskHandler local) {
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
    co_return co_await local(message);
}


}  // namespace

// A plain function: g++ 12 mishandles switches inside coroutines.
asio::awaitable<Replies> handle_task_request(std::shared_ptr<DaemonState> state, const wire::ClientMessage& message,
                                             LocalTaskHandler local) {
    switch (message.kind()) {
        case K::CreateTask: return route<cm::CreateTask>(state, message, std::move(local));
        case K::GetTask: return route<cm::GetTask>(state, message, std::move(local));
        case K::ListTaskRuns: return route<cm::ListTaskRuns>(state, message, std::move(local));
        case K::UpdateTask: return route<cm::UpdateTask>(state, message, std::move(local));
        case K::DeleteTask: return route<cm::DeleteTask>(state, message, std::move(local));
        case K::CancelTask: return route<cm::CancelTask>(state, message, std::move(local));
        case K::TriggerTask: return route<cm::TriggerTask>(state, message, std::move(local));
        case K::ClearTaskRuns: return route<cm::ClearTaskRuns>(state, message, std::move(local));
        default: return refuse(message);
    }
}

}  // namespace velk::server
