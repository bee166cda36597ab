/*
 * Sends one client request to another node as JSON and returns either the decoded replies or the
 * step that failed with its cause. Control runs through the cluster check, encoding, the wait for
 * the answer and decoding, and a failure at one step returns before the next. Cancellation is the
 * exception: it is thrown on to the caller.
 */
#include "daemon/rpc/forward.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {

namespace asio = boost::asio;
using Failure = Forwarded::Failure;

// The link and the request are taken by value, so they live in the coroutine frame for the whole
// wait.
asio::awaitable<Forwarded> forward(Lasting<ClusterLink> cluster, Uuid target, wire::ClientMessage request,
                                   std::chrono::milliseconds timeout) {
    Forwarded out;
    if (!cluster->is_clustered()) {
        out.failure = Failure::not_clustered;
        out.cause = "not in a cluster - cannot target another node";
        co_return out;
    }
    std::string payload;
    try {
        payload = wire::encode_client_message(request);
    } catch (const std::exception& e) {
        out.failure = Failure::encode;
        out.cause = e.what();
        co_return out;
    }
    std::string answer;
    try {
        // Requests that only read may be sent again without harm, so they take the repeatable
        // path; the others take forward_request.
        if (wire::client_message_only_reads(request.kind()))
            answer = co_await cluster->forward_repeatable(target, std::move(payload), timeout);
        else
            answer = co_await cluster->forward_request(target, std::move(payload), timeout);
    } catch (const PeerNotConnected& e) {
        out.failure = Failure::not_connected;
        out.cause = e.what();
        co_return out;
    } catch (const PeerLinkEnded& e) {
        out.failure = Failure::unreachable;
        out.link_ended = true;
        out.cause = e.what();
        co_return out;
    } catch (const boost::system::system_error& e) {
        // Rethrown so that a cancelled wait is not reported as an unreachable node.
        if (e.code() == asio::error::operation_aborted) throw;
        out.failure = Failure::unreachable;
        out.cause = e.what();
        co_return out;
    } catch (const std::exception& e) {
        out.failure = Failure::unreachable;
        out.cause = e.what();
        co_return out;
    }
    try {
        out.replies = rpc::decode_server_message_list(answer);
    } catch (const std::exception& e) {
        out.failure = Failure::garbled;
        out.cause = e.what();
    }
    co_return out;
}

}  // namespace velk::rpc
