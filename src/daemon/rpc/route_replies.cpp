#include "daemon/rpc/route_replies.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "wire/request_rules.hpp"

namespace velk::rpc {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Failure = Forwarded::Failure;
using wire::ServerMessage;

namespace {

template <typename T>
const T& as(const wire::ClientMessage& m) {
    return *m.get_if<T>();
}

// ---- forward outcomes, in each family's words

struct Words {
    bool last_only;                // the serving node's last reply, not all of them
    std::string_view standalone;   // no other node to send it to
    std::string_view encode;       // + cause
    std::string_view unreachable;  // + cause
    std::string_view garbled;      // + cause when `garbled_cause`
    bool garbled_cause;
    std::string_view garbled_log;  // logged at error level, empty for none
};

constexpr Words kSessionWords{false,
                              "failed to forward to peer: ",
                              "failed to serialize forwarded message: ",
                              "failed to forward to peer: ",
                              "invalid response from peer",
                              false,
                              "failed to parse peer forwarding response"};
constexpr Words kProjectWords{true,
                              kProjectElsewhereWhileStandalone,
                              "failed to serialize forwarded request: ",
                              "failed to reach peer node: ",
                              "invalid response from peer: ",
                              true,
                              ""};
constexpr Words kHostWords{true,
                           "target node is remote but this daemon is standalone",
                           "failed to serialize forwarded request: ",
                           "failed to reach peer node: ",
                           "invalid response from peer: ",
                           true,
                           ""};
constexpr Words kTaskWords{false,
                           "not in a cluster - cannot target another node",
                           "failed to serialize task request: ",
                           "failed to reach target node: ",
                           "invalid response from peer node",
                           false,
                           "failed to parse forwarded task response"};
constexpr Words kNotesWords{false,
                            "not in a cluster - cannot target another node",
                            "failed to serialize notes request: ",
                            "failed to reach target node: ",
                            "invalid response from peer node",
                            false,
                            "failed to parse forwarded notes response"};
constexpr Words kSpawnSessionWords{false,
                                   "failed to forward session to peer: ",
                                   "serialize: ",
                                   "failed to forward session to peer: ",
                                   "invalid response from peer",
                                   false,
                                   "failed to parse peer response"};
constexpr Words kSpawnTeamWords{false,
                                "failed to forward team creation to peer: ",
                                "serialize: ",
                                "failed to forward team creation to peer: ",
                                "invalid response from peer",
                                false,
                                "failed to parse peer response to CreateTeam"};

// The family's one failure reply for a request: an Error, or the kind's own error variant.
using Fail = std::function<ServerMessage(std::string)>;

Replies worded(const Words& words, Forwarded outcome, const Fail& fail) {
    switch (outcome.failure) {
        case Failure::none:
            if (!words.last_only) return std::move(outcome.replies);
            if (outcome.replies.empty()) return {fail("peer returned no message")};
            return {std::move(outcome.replies.back())};
        case Failure::not_clustered:
            // A family whose standalone text ends in a colon reports it as the cause it is.
            if (words.standalone.ends_with(": ")) return {fail(std::string(words.standalone) + outcome.cause)};
            return {fail(std::string(words.standalone))};
        case Failure::encode: return {fail(std::string(words.encode) + outcome.cause)};
        case Failure::not_connected:
        case Failure::unreachable: return {fail(std::string(words.unreachable) + outcome.cause)};
        case Failure::garbled:
            if (!words.garbled_log.empty())
                log::error(log_target::server_forwarding, std::string(words.garbled_log), {{"error", outcome.cause}});
            return {fail(std::string(words.garbled) + (words.garbled_cause ? outcome.cause : std::string()))};
    }
    return {};
}

Replies diagnostics_replies(const wire::ClientMessage& request, Forwarded outcome) {
    switch (outcome.failure) {
        case Failure::none: return std::move(outcome.replies);
        case Failure::garbled:
            log::error(log_target::server_forwarding,
                       "failed to parse peer " + std::string(request.kind_name()) + " response",
                       {{"error", outcome.cause}});
            return {rpc::error_message("invalid response from peer node")};
        case Failure::encode: return {rpc::error_message("failed to serialize forwarded request: " + outcome.cause)};
        case Failure::not_clustered:
        case Failure::not_connected:
        case Failure::unreachable: break;
    }
    return {rpc::error_message("failed to reach peer node: " + outcome.cause)};
}

// The member answers with its own history; on failure the requester sees an empty one.
Replies metrics_replies(const wire::ClientMessage& request, Forwarded outcome) {
    const auto& r = as<cm::GetNodeMetricsHistory>(request);
    switch (outcome.failure) {
        case Failure::none: return std::move(outcome.replies);
        case Failure::encode:
            log::warn(log_target::metrics_node_metrics_history, "failed to serialize GetNodeMetricsHistory",
                      {{"error", outcome.cause}});
            break;
        case Failure::not_clustered:
        case Failure::not_connected:
        case Failure::unreachable:
            log::debug(log_target::metrics_node_metrics_history, "failed to reach peer for metrics history",
                       {{"node_id", r.node_id.to_string()}, {"error", outcome.cause}});
            break;
        case Failure::garbled:
            log::warn(log_target::metrics_node_metrics_history, "failed to parse peer NodeMetricsHistory response",
                      {{"error", outcome.cause}});
            break;
    }
    return {sm::NodeMetricsHistory{r.node_id, {}}};
}

Replies command_replies(const wire::ClientMessage& request, Forwarded outcome) {
    const auto& r = as<cm::RunNodeCommand>(request);
    auto fail = [&](std::string m) { return Replies{sm::NodeCommandError{r.node_id, r.command_name, std::move(m)}}; };
    switch (outcome.failure) {
        case Failure::none: return std::move(outcome.replies);
        case Failure::encode: return fail("failed to serialize request: " + outcome.cause);
        case Failure::not_clustered:
        case Failure::not_connected:
        case Failure::unreachable: return fail("failed to reach peer node: " + outcome.cause);
        case Failure::garbled: break;
    }
    log::error(log_target::server_forwarding, "failed to parse peer RunNodeCommand response",
               {{"error", outcome.cause}});
    return fail("invalid response from peer node");
}

// The node answers once it stored the change; what went wrong before that is its failure, in
// the words the handler uses for a node it cannot reach.
Replies admin_replies(const wire::ClientMessage& request, const Uuid& target, Forwarded outcome) {
    std::string cause;
    switch (outcome.failure) {
        case Failure::none:
            if (!outcome.replies.empty()) return std::move(outcome.replies);
            cause = "peer returned no message";
            break;
        case Failure::encode: cause = "failed to serialize forwarded request: " + outcome.cause; break;
        // A cluster node with no member linked now.
        case Failure::not_clustered: cause = "peer not connected: " + target.to_string(); break;
        case Failure::not_connected:
        case Failure::unreachable: cause = std::move(outcome.cause); break;
        case Failure::garbled:
            log::error(log_target::server_forwarding,
                       "failed to parse peer " + std::string(request.kind_name()) + " response",
                       {{"error", outcome.cause}});
            cause = "invalid response from peer node";
            break;
    }
    // A request whose error reply is an acknowledgement of its action says which one failed.
    auto reply = family_error(request, target.to_string(), std::move(cause));
    if (auto* ack = reply.get_if<sm::ClusterActionAck>()) {
        std::string action = ack->action;
        std::replace(action.begin(), action.end(), '_', ' ');
        ack->message = "failed to " + action + ": " + ack->message;
    }
    return {std::move(reply)};
}

// A kind of the spawn rule names its forward failures by what it starts (spawns= in its schema).
ReplyFamily spawned_family(wire::Spawned spawns) {
    switch (spawns) {
        case wire::Spawned::team: return ReplyFamily::new_team;
        case wire::Spawned::session:
        case wire::Spawned::none: break;
    }
    return ReplyFamily::new_session;
}

}  // namespace

ServerMessage family_error(const wire::ClientMessage& request, const std::string& node, std::string m) {
    return wire::client_message_error(request, node, std::move(m));
}

ReplyFamily reply_family(wire::ClientMessage::Kind kind) {
    const auto route = wire::client_message_route(kind);
    switch (route.target) {
        case wire::RequestTarget::project: return ReplyFamily::project;
        case wire::RequestTarget::here:
        case wire::RequestTarget::session:
        case wire::RequestTarget::team: return ReplyFamily::session;
        case wire::RequestTarget::node: break;
    }
    switch (route.rule) {
        case wire::NodeRule::task: return ReplyFamily::task;
        case wire::NodeRule::host: return ReplyFamily::host;
        case wire::NodeRule::notes: return ReplyFamily::notes;
        case wire::NodeRule::diagnostics: return ReplyFamily::diagnostics;
        case wire::NodeRule::metrics: return ReplyFamily::metrics;
        case wire::NodeRule::command: return ReplyFamily::command;
        case wire::NodeRule::admin: return ReplyFamily::admin;
        case wire::NodeRule::spawn: return spawned_family(route.spawns);
        case wire::NodeRule::none: break;
    }
    return ReplyFamily::session;
}

Replies forwarded_replies(ReplyFamily family, const wire::ClientMessage& request, const Uuid& target,
                          Forwarded outcome) {
    const Fail plain = [](std::string m) { return rpc::error_message(std::move(m)); };
    const Fail own = [&request, node = target.to_string()](std::string m) {
        return family_error(request, node, std::move(m));
    };
    switch (family) {
        case ReplyFamily::session: return worded(kSessionWords, std::move(outcome), plain);
        case ReplyFamily::project: return worded(kProjectWords, std::move(outcome), own);
        case ReplyFamily::host: return worded(kHostWords, std::move(outcome), own);
        case ReplyFamily::task: return worded(kTaskWords, std::move(outcome), plain);
        case ReplyFamily::notes: return worded(kNotesWords, std::move(outcome), plain);
        case ReplyFamily::diagnostics: return diagnostics_replies(request, std::move(outcome));
        case ReplyFamily::metrics: return metrics_replies(request, std::move(outcome));
        case ReplyFamily::command: return command_replies(request, std::move(outcome));
        case ReplyFamily::admin: return admin_replies(request, target, std::move(outcome));
        case ReplyFamily::new_session: return worded(kSpawnSessionWords, std::move(outcome), plain);
        case ReplyFamily::new_team: return worded(kSpawnTeamWords, std::move(outcome), plain);
    }
    return {};
}

}  // namespace velk::rpc
