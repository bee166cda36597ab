/*
 * Forwards a client request to another node and shapes the result for the family it belongs to.
 * forward_client_request does the encoding, sending and decoding and reports the failed step in a
 * ForwardOutcome. The family functions await it and pass the outcome to a helper that picks the
 * replies or words the error. Cancellation passes through all of them as an exception.
 */
#include "daemon/rpc/forwarding.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "wire/messages.hpp"
#include "util/error.hpp"

namespace velk::server {

namespace asio = boost::asio;
using Failure = ForwardOutcome::Failure;

namespace {

std::string error_text(const std::exception& e) { return e.what(); }

// The replies of a list-shaped forward (tasks, notes), with their own serialize wording.
Replies list_replies(ForwardOutcome outcome, std::string_view family, std::string_view parse_log) {
    // The outcome is owned by this function, so its replies can be moved out. For the family
    // "notes", a serialize failure reads "failed to serialize notes request: " followed by the
    // cause.
    switch (outcome.failure) {
        case Failure::none: return std::move(outcome.replies);
        case Failure::not_clustered: return {error_message(outcome.cause)};
        case Failure::serialize:
            return {error_message("failed to serialize " + std::string(family) + " request: " + outcome.cause)};
        case Failure::reach: return {error_message("failed to reach target node: " + outcome.cause)};
        case Failure::parse:
            // The parse error goes to the log only; the client gets a fixed text without the
            // details.
            log::error(log_target::server_forwarding, std::string(parse_log), {{"error", outcome.cause}});
            return {error_message("invalid response from peer node")};
    }
    // Reached only by a value outside the enumeration, since each named failure returns above.
    return {};
}

}  // namespace

asio::awaitable<ForwardOutcome> forward_client_request(ClusterLink& cluster, Uuid target,
                                                       const wire::ClientMessage& request) {
    ForwardOutcome out;
    if (!cluster.is_clustered()) {
        out.failure = Failure::not_clustered;
        out.cause = "not in a cluster - cannot target another node";
        co_return out;
    }
    std::string payload;
    try {
        payload = wire::encode_client_message(request);
    } catch (const std::exception& e) {
        out.failure = Failure::serialize;
        out.cause = error_text(e);
        co_return out;
    }
    std::string answer;
    try {
        answer = co_await cluster.forward_request(target, std::move(payload), kForwardTimeout);
    } catch (const boost::system::system_error& e) {
        // A cancelled wait must stay a cancellation. Recorded as a reach failure, it would come
        // back to the caller as an ordinary error reply.
        if (e.code() == asio::error::operation_aborted) throw;
        out.failure = Failure::reach;
        out.cause = error_text(e);
        co_return out;
    } catch (const std::exception& e) {
        out.failure = Failure::reach;
        out.cause = error_text(e);
        co_return out;
    }
    try {
        // If decoding throws, the assignment never happens and replies stays empty, so a failed
        // outcome carries no partial list.
        out.replies = decode_server_message_list(answer);
    } catch (const std::exception& e) {
        out.failure = Failure::parse;
        out.cause = error_text(e);
    }
    co_return out;
}

asio::awaitable<Replies> forward_task_request(ClusterLink& cluster, Uuid target, const wire::ClientMessage& request) {
    auto outcome = co_await forward_client_request(cluster, target, request);
    co_return list_replies(std::move(outcome), "task", "failed to parse forwarded task response");
}

asio::awaitable<Replies> forward_notes_request(ClusterLink& cluster, Uuid target, const wire::ClientMessage& request) {
    auto outcome = co_await forward_client_request(cluster, target, request);
    co_return list_replies(std::move(outcome), "notes", "failed to parse forwarded notes response");
}

namespace {

// Reduces the outcome to exactly one message, with every failure worded through the family's own
// error builder.
wire::ServerMessage host_reply(ForwardOutcome outcome, const FamilyError& family_error) {
    switch (outcome.failure) {
        case Failure::none:
            // Must come before back(), which needs a non-empty list. Of several replies only the
            // last is returned: with three, the first two are dropped.
            if (outcome.replies.empty()) return family_error("peer returned no message");
            return std::move(outcome.replies.back());
        case Failure::not_clustered: return family_error("target node is remote but this daemon is standalone");
        case Failure::serialize: return family_error("failed to serialize forwarded request: " + outcome.cause);
        case Failure::reach: return family_error("failed to reach peer node: " + outcome.cause);
        case Failure::parse: return family_error("invalid response from peer: " + outcome.cause);
    }
    return family_error("peer returned no message");
}

Replies diagnostics_replies(ForwardOutcome outcome, const std::string& name) {
    switch (outcome.failure) {
        case Failure::none: return std::move(outcome.replies);
        case Failure::parse:
            log::error(log_target::server_forwarding, "failed to parse peer " + name + " response",
                       {{"error", outcome.cause}});
            return {error_message("invalid response from peer node")};
        case Failure::serialize: return {error_message("failed to serialize forwarded request: " + outcome.cause)};
        // Both cases share the text below, so outside a cluster the client reads "failed to reach
        // peer node: not in a cluster - cannot target another node".
        case Failure::not_clustered:
        case Failure::reach: break;
    }
    return {error_message("failed to reach peer node: " + outcome.cause)};
}

}  // namespace

asio::awaitable<wire::ServerMessage> forward_host_request(ClusterLink& cluster, Uuid target,
                                                          const wire::ClientMessage& request,
                                                          const FamilyError& family_error) {
    auto outcome = co_await forward_client_request(cluster, target, request);
    co_return host_reply(std::move(outcome), family_error);
}

asio::awaitable<Replies> forward_diagnostics_request(ClusterLink& cluster, Uuid target,
                                                    const wire::ClientMessage& request) {
    // An owned copy taken before the wait, because the name is needed afterwards for the log line
    // of an answer that does not parse.
    const std::string name(request.kind_name());
    auto outcome = co_await forward_client_request(cluster, target, request);
    co_return diagnostics_replies(std::move(outcome), name);
}

}  // namespace velk::server
