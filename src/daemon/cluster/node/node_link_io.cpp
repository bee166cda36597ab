// Each link's reader and writer, from the hello that admitted it to the end of its connection.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

// The "type" of a text frame, from its head (every peer message is tagged first).
std::string message_type(const PeerFrame& frame) {
    if (frame.binary) return "session_output";
    constexpr std::string_view key = "\"type\":\"";
    const std::string_view head = std::string_view(frame.data).substr(0, 64);
    const auto at = head.find(key);
    if (at == std::string_view::npos) return "unknown";
    const auto start = at + key.size();
    return std::string(head.substr(start, head.find('"', start) - start));
}

asio::awaitable<void> write_link(std::shared_ptr<PeerSocket> socket, std::shared_ptr<LinkQueue> queue,
                                 std::function<void()> drained) {
    // The first heartbeat goes at once and tells the far end that this link beats, and that this
    // end reads the periods beats tell; the node's liveness pass sends the others.
    queue->beat(std::chrono::seconds(1));
    for (;;) {
        auto next = co_await queue->next(drained);
        if (!next) break;
        PeerFrame frame = std::move(*next);
        if (frame.control) {
            try {
                co_await socket->heartbeat(frame.beat_period);
            } catch (const std::exception& e) {
                log::debug(kTransportTarget, "peer heartbeat failed", {{"error", e.what()}});
                break;
            }
            continue;
        }
        // The far end would refuse it and drop the link, and the next connect would bring the
        // same refusal: it is not sent (its receipt says so), and said loudly instead.
        if (frame.data.size() > kPeerMessageLimit) {
            log::error(kTransportTarget, "peer message larger than the link's message limit - not sent",
                       {{"type", message_type(frame)}, {"bytes", frame.data.size()}, {"limit", kPeerMessageLimit}});
            continue;
        }
        auto receipt = std::move(frame.receipt);
        if (receipt) receipt->handed();
        try {
            co_await socket->write(std::move(frame));
            if (receipt) receipt->settle(FrameFate::written);
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer write failed", {{"error", e.what()}});
            break;
        }
    }
    socket->close();
}

}  // namespace

void ClusterNode::run_link(std::shared_ptr<PeerSocket> socket, Uuid peer, std::string addr,
                           std::optional<std::string> dial_addr, wire::NodeMetadata metadata, bool inbound) {
    // The hello passed the token: what the member says of its TLS holds for its peer port at the
    // address it advertises; that it speaks TLS holds at the one this link knows it by too.
    if (!is_tunnel_address(addr)) {
        if (auto dial = advertised_peer_address(metadata)) learn_peer_tls(*settings_.tls, *dial, metadata.tls_enabled);
        if (metadata.tls_enabled) learn_peer_tls(*settings_.tls, addr, true);
    }
    auto link = std::make_shared<Link>();
    link->node_id = peer;
    link->addr = addr;
    link->dial_addr = std::move(dial_addr);
    link->metadata = std::move(metadata);
    link->link_id = link_counter_.fetch_add(1);
    link->inbound = inbound;
    link->socket = socket;
    link->queue = std::make_shared<LinkQueue>(socket->executor());
    link->tasks = std::make_unique<TaskScope>(links_);
    link->host_lane = std::make_shared<HostLane>(settings_.host_executor ? settings_.host_executor : executor_,
                                                 socket->executor(), kHostLaneCapacity, peer.to_string(),
                                                 weak_from_this());
    const char* direction = inbound ? "inbound" : "outbound";
    // A tunnel link takes the place of the peer's direct one; any other second link stays out.
    // Links of other members reached at this link's address are displaced: a member there came
    // back under another node id (installed anew on the same host and port), so the old one is gone.
    auto added = table_->add(link);
    added.departed.reset();  // outside the table's lock
    const auto& replaced = added.replaced;
    const bool registered = added.registered;
    const auto& displaced = added.displaced;
    if (replaced) {
        log::info(kTransportTarget, "peer link upgraded to Velk Tunnel", {{"peer", peer.to_string()}, {"addr", addr}});
        replaced->close();
        start_writer(link);
    } else if (registered) {
        log::info(kTransportTarget, std::string("connected to peer (") + direction + ")",
                  {{"peer", peer.to_string()}, {"addr", addr}});
        for (const auto& old : displaced) retire_displaced(old, peer);
        begin_link(link);
    } else {
        // The peer's other connection carries what we send; this one is still read, and takes
        // over should that one end first.
        log::debug(kTransportTarget, std::string(direction) + " connection skipped registration: peer already connected",
                   {{"peer", peer.to_string()}, {"addr", addr}});
    }
    // Once the node has stopped nothing is read: the link ends at once.
    if (!link->tasks->spawn(socket->executor(), read_link(link), TaskScope::Work::request)) {
        socket->close();
        link_closed(link);
    }
}

void ClusterNode::start_writer(const std::shared_ptr<Link>& link) {
    std::weak_ptr<ClusterNode> weak_node = weak_from_this();
    std::weak_ptr<Link> weak_link = link;
    auto drained = [weak_node, weak_link] {
        auto node = weak_node.lock();
        auto link = weak_link.lock();
        if (node && link) node->catch_up(link);
    };
    link->tasks->spawn(link->socket->executor(), write_link(link->socket, link->queue, std::move(drained)));
}

void ClusterNode::catch_up(const std::shared_ptr<Link>& link) {
    if (link->retired || link_of(link->node_id) != link) return;
    log::info(kTransportTarget, "peer link drained after messages to it were dropped - catching it up",
              {{"peer", link->node_id.to_string()}});
    send_snapshot(link, nullptr);
    host_->peer_connected(link->node_id);
}

void ClusterNode::begin_link(const std::shared_ptr<Link>& link) {
    start_writer(link);
    send_snapshot(link, nullptr);
    host_->membership_changed();
    host_->peer_connected(link->node_id);
}

asio::awaitable<void> ClusterNode::read_link(std::shared_ptr<Link> link) {
    auto self = shared_from_this();
    const auto socket = link->socket;
    const Uuid peer = link->node_id;
    for (;;) {
        std::optional<PeerFrame> frame;
        try {
            frame = co_await socket->read();
        } catch (const std::exception& e) {
            log::debug(kTransportTarget, "peer read failed", {{"peer", peer.to_string()}, {"error", e.what()}});
        }
        if (!frame || stopped_) break;
        // Read on to the connection's end, which its close brings soon.
        if (link->retired) {
            serve_request_of_retired(*link, *frame);
            continue;
        }
        wedge_->heard(peer);
        if (link->spare) follow(link);
        if (frame->binary) {
            auto decoded = wire::decode_peer_binary_frame(frame->data);
            if (decoded.outcome == wire::PeerBinaryFrame::Outcome::Output) {
                wire::PeerMessage output(std::move(decoded.output));
                co_await handle_peer_message(link, std::move(output));
            } else if (decoded.outcome == wire::PeerBinaryFrame::Outcome::NotUtf8)
                log::warn(kTransportTarget, "dropping peer output frame that is not UTF-8", {{"peer", peer.to_string()}});
            continue;
        }
        wire::PeerMessage message;
        try {
            message = wire::deserialize_peer_message(frame->data);
        } catch (const std::exception& e) {
            log::warn(kTransportTarget, "failed to decode peer message", {{"peer", peer.to_string()}, {"error", e.what()}});
            continue;
        }
        log::trace(kTransportTarget, "peer message received",
                   {{"peer", peer.to_string()}, {"type", std::string(wire::peer_message_tag(message.kind()))}});
        try {
            co_await handle_peer_message(link, std::move(message));
        } catch (const std::exception& e) {
            log::warn(kNodeTarget, "peer message handling failed", {{"peer", peer.to_string()}, {"error", e.what()}});
        }
    }
    socket->close();
    link_closed(link);
}

// What a cut link still brings is not the peer's word any more (the next link resnapshots), but
// the requests on it are served: their answers go on the next link, and the asker, who sent them
// before it learnt of the cut, is not left to wait out the grace for nothing. The answers on it
// are taken too: the peer wrote them before it learnt of the cut, and would not send them again.
void ClusterNode::serve_request_of_retired(const Link& link, const PeerFrame& frame) {
    const auto type = message_type(frame);
    if ((type != "forwarded_request" && type != "forwarded_response") || was_removed(link.node_id)) return;
    try {
        auto message = wire::deserialize_peer_message(frame.data);
        if (const auto* request = message.get_if<pm::ForwardedRequest>())
            spawn_forwarded(link.node_id, *request);
        else if (const auto* answer = message.get_if<pm::ForwardedResponse>())
            deliver_response(link.node_id, *answer);
    } catch (const std::exception&) {
    }
}

}  // namespace velk::cluster
