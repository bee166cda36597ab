#include "daemon/rpc/router.hpp"

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/forward.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/rpc/notes_replies.hpp"
#include "daemon/rpc/route_replies.hpp"
#include "daemon/rpc/session_scope.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using wire::NodeRule;
using wire::RequestTarget;

namespace {

asio::awaitable<Replies> ready(Replies replies) { co_return replies; }

// The request without its node field: what the named node runs as its own.
wire::ClientMessage without_node(const wire::ClientMessage& message) {
    wire::ClientMessage copy = message;
    wire::clear_client_message_target_node(copy);
    return copy;
}

asio::awaitable<Replies> forward_to(Call call, Uuid target, wire::ClientMessage request,
                                    std::chrono::milliseconds timeout) {
    auto outcome = co_await forward(call.cluster(), target, request, timeout);
    co_return forwarded_replies(reply_family(call.message->kind()), *call.message, target, std::move(outcome));
}

// ---- node-targeted requests: each family decides by its own rule

// This node's id, as its clients are shown it.
Uuid self(const Call& call) { return rpc::own_node(*call.state->cluster, call.state->config.get()); }

// Tasks: outside a cluster a text that names no node runs here.
asio::awaitable<Replies> task_rule(Call call) {
    auto target = rpc::resolve_task_target(call.cluster(), self(call), wire::client_message_target_node(*call.message));
    if (target.kind == rpc::TaskTarget::Kind::invalid) co_return Replies{rpc::invalid_node_id_error()};
    if (target.kind == rpc::TaskTarget::Kind::local) co_return co_await serve_here(call);
    auto request = without_node(*call.message);
    co_return co_await forward_to(call, target.node, std::move(request), kForwardTimeout);
}

// Host requests: the field is a UUID already; served here under this node's label.
asio::awaitable<Replies> host_rule(Call call) {
    std::optional<Uuid> named;
    if (auto text = wire::client_message_target_node(*call.message)) named = Uuid::try_parse(*text);
    auto target = rpc::resolve_host_target(call.cluster(), self(call), named);
    if (!target.remote) co_return co_await serve_here(call);
    auto request = without_node(*call.message);
    co_return co_await forward_to(call, *target.remote, std::move(request), kForwardTimeout);
}

// Notes: an explicit node outside a cluster is refused; every reply names the node the client
// named, and a plain Error becomes the request's notes error reply.
asio::awaitable<Replies> notes_rule(Call call) {
    const auto node_id = wire::client_message_target_node(*call.message);
    const wire::ClientMessage request = without_node(*call.message);
    auto target = rpc::resolve_notes_target(call.cluster(), self(call), node_id);
    Replies replies;
    if (target.kind == rpc::NotesTarget::Kind::refused) {
        replies.push_back(rpc::notes_error_reply(request, node_id, std::move(target.refusal)));
        co_return replies;
    }
    if (target.kind == rpc::NotesTarget::Kind::remote) {
        auto outcome = co_await forward(call.cluster(), target.node, request, kForwardTimeout);
        replies = forwarded_replies(ReplyFamily::notes, request, target.node, std::move(outcome));
    } else {
        replies = co_await serve_here(with_message(call, request));
    }
    for (auto& reply : replies) reply = rpc::complete_notes_reply(std::move(reply), request, node_id);
    co_return replies;
}

// OS users and the daemon log: forwarded only to another node named by a valid UUID.
asio::awaitable<Replies> diagnostics_rule(Call call) {
    auto target = rpc::resolve_diagnostics_target(self(call), wire::client_message_target_node(*call.message));
    if (!target) co_return co_await serve_here(call);
    auto request = without_node(*call.message);
    co_return co_await forward_to(call, *target, std::move(request), kForwardTimeout);
}

// A member's metrics history: the node id travels unchanged, so the member recognises itself.
asio::awaitable<Replies> metrics_rule(Call call) {
    auto named = Uuid::try_parse(wire::client_message_target_node(*call.message).value_or(""));
    if (!named || *named == self(call)) co_return co_await serve_here(call);
    co_return co_await forward_to(call, *named, *call.message, kForwardTimeout);
}

// A node command: run here or on the node named, the request unchanged.
asio::awaitable<Replies> command_rule(Call call) {
    auto named = Uuid::try_parse(wire::client_message_target_node(*call.message).value_or(""));
    if (!named)
        co_return wire::visit_command_rule_request(*call.message, [](const auto& r) {
            return Replies{sm::NodeCommandError{r.node_id, r.command_name, std::string(rpc::kInvalidNodeId)}};
        });
    if (*named == self(call)) co_return co_await serve_here(call);
    co_return co_await forward_to(call, *named, *call.message, kForwardTimeout);
}

// A node's name, commands or defaults: changed by the node named, which answers once it has
// stored the change; the request goes unchanged, so that the node knows it for its own. Outside
// a cluster it is answered here.
asio::awaitable<Replies> admin_rule(Call call) {
    auto named = Uuid::try_parse(wire::client_message_target_node(*call.message).value_or(""));
    if (!named || *named == self(call) || !call.cluster().keeps_replicated_state()) co_return co_await serve_here(call);
    auto forwarding = forward_to(call, *named, *call.message, kForwardTimeout);
    co_return co_await with_forward_hooks(call, std::move(forwarding));
}

// A new session or team on the node named, or for a session, on the node of its project (which
// wins over a stale node the client named). A project this node does not know is answered here.
asio::awaitable<Replies> spawn_rule(Call call) {
    std::optional<Uuid> target;
    if (auto text = wire::client_message_target_node(*call.message)) target = Uuid::try_parse(*text);
    const auto* lookup = call.table().owner_lookup(RequestTarget::project);
    if (const auto* m = call.message->get_if<cm::NewSession>(); m && m->project_id && lookup) {
        auto owner = co_await (*lookup)(*call.message, *m->project_id);
        if (owner.kind == Owner::Kind::none) co_return co_await serve_here(call);
        if (owner.kind == Owner::Kind::node) {
            if (target != owner.node)
                log::warn(log_target::server_session_handlers,
                          "new_session: overriding stale client node target with project owner",
                          {{"project_id", m->project_id->to_string()},
                           {"requested_node_id", target ? target->to_string() : ""},
                           {"project_node_id", owner.node.to_string()}});
            target = owner.node;
        }
    }
    // A client that names the node it talks to is served here, in a cluster or not.
    if (!target || *target == self(call)) co_return co_await serve_here(call);
    if (!call.cluster().keeps_replicated_state())
        co_return Replies{rpc::error_message("node_id targeting requires cluster mode")};
    if (call.ctx->forwarded)
        co_return Replies{rpc::error_message("session request reached the wrong node: project is assigned to " +
                                             target->to_string())};
    const auto peers = call.cluster().connected_peers();
    if (std::find(peers.begin(), peers.end(), *target) == peers.end())
        co_return Replies{rpc::error_message("target node is not a connected cluster peer")};
    auto forwarding = forward_to(call, *target, without_node(*call.message), kSpawnForwardTimeout);
    co_return co_await with_forward_hooks(call, std::move(forwarding));
}

// ---- requests about a project or a team: served where the record lives

// A record of another node is never served here: outside a cluster the forward is refused.
asio::awaitable<Replies> record_rule(Call call, RequestTarget target) {
    const auto* lookup = call.table().owner_lookup(target);
    if (!lookup || call.ctx->forwarded) co_return co_await serve_here(call);
    const Uuid record = *wire::client_message_target_id(*call.message);
    auto owner = co_await (*lookup)(*call.message, record);
    if (owner.kind != Owner::Kind::node || owner.node == self(call)) co_return co_await serve_here(call);
    // A session token counts only on the node that issued it, where its session (and so its
    // team) runs; another node would take what it asks for the daemon token's.
    if (call.ctx->session_scope) co_return Replies{rpc::error_message(std::string(kNotPermittedForSessionToken))};
    auto forwarding = forward_to(call, owner.node, *call.message, owner.timeout);
    co_return co_await with_forward_hooks(call, std::move(forwarding));
}

asio::awaitable<Replies> node_rule(Call call, NodeRule rule) {
    if (call.ctx->forwarded && rule != NodeRule::spawn) return serve_here(call);
    switch (rule) {
        case NodeRule::task: return task_rule(call);
        case NodeRule::host: return host_rule(call);
        case NodeRule::notes: return notes_rule(call);
        case NodeRule::diagnostics: return diagnostics_rule(call);
        case NodeRule::metrics: return metrics_rule(call);
        case NodeRule::command: return command_rule(call);
        case NodeRule::spawn: return spawn_rule(call);
        case NodeRule::admin: return admin_rule(call);
        case NodeRule::none: break;
    }
    return serve_here(call);
}

}  // namespace

asio::awaitable<Replies> with_forward_hooks(Call call, asio::awaitable<Replies> forwarding) {
    const auto& options = call.table().options(call.message->kind());
    auto held = options.while_forwarded ? options.while_forwarded(*call.ctx) : nullptr;
    auto replies = co_await std::move(forwarding);
    if (options.after_forward) replies = co_await options.after_forward(call.ctx, *call.message, std::move(replies));
    co_return replies;
}

const HandlerTable& Call::table() const { return *state->handlers; }

ClusterLink& Call::cluster() const { return *state->cluster; }

Call with_message(Call call, wire::ClientMessage message) {
    call.message = std::make_shared<wire::ClientMessage>(std::move(message));
    return call;
}

asio::awaitable<Replies> serve_here(Call call, std::optional<OutputFrom> output_from) {
    const auto* handler = call.table().find(call.message->kind());
    if (!handler) return rpc::refuse(*call.message);
    return (*handler)(Request{std::move(call.ctx), std::move(call.message), output_from});
}

asio::awaitable<Replies> route_request(Call call) {
    if (!call.state->handlers) return rpc::refuse(*call.message);
    const HandlerTable& table = call.table();
    if (const auto& check = table.check(call.message->kind()))
        if (auto answer = check(*call.message)) return ready(std::move(*answer));
    const auto route = wire::client_message_route(call.message->kind());
    switch (route.target) {
        case RequestTarget::here: break;
        case RequestTarget::session: return route_session_request(std::move(call));
        case RequestTarget::project:
        case RequestTarget::team: return record_rule(std::move(call), route.target);
        case RequestTarget::node: return node_rule(std::move(call), route.rule);
    }
    return serve_here(std::move(call));
}

}  // namespace velk::rpc
