// A connection whose hello passed becomes a link, both ways (the hello itself: hello_exchange.hpp;
// the reconnect loops that dial: node_dials.cpp).
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/state/cluster_settings.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/test_hold.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

std::optional<std::string> advertised_peer_address(const wire::NodeMetadata& metadata) {
    if (!metadata.advertise_address || !metadata.peer_port) return std::nullopt;
    const std::string host = address_host(*metadata.advertise_address);
    if (host.empty() || is_tunnel_address(host)) return std::nullopt;
    return host + ":" + std::to_string(*metadata.peer_port);
}

InboundAddress inbound_link_address(const std::string& remote_ip, const wire::NodeMetadata& hello,
                                    const std::string& remote_text) {
    // A tunnel stream is known, and dialled, by the peer's endpoint.
    if (remote_ip.empty()) return {remote_text, is_tunnel_address(remote_text) ? std::optional(remote_text) : std::nullopt};
    if (!hello.peer_port) return {remote_text, std::nullopt};
    // The source of a connection is the address its host chose to leave from, not one the peer
    // listens on when it binds its own: the host it advertises is where it is reached.
    if (auto advertised = advertised_peer_address(hello)) return {*advertised, *advertised};
    return {remote_ip + ":" + std::to_string(*hello.peer_port), std::nullopt};
}

namespace {

// The hello passed the token: what the member says of its TLS holds for its peer port at the
// address it advertises; that it speaks TLS holds at the one this link knows it by too.
void learn_tls_of(const PeerTls& tls, const std::string& addr, const wire::NodeMetadata& metadata) {
    if (is_tunnel_address(addr)) return;
    if (auto dial = advertised_peer_address(metadata)) learn_peer_tls(tls, *dial, metadata.tls_enabled);
    if (metadata.tls_enabled) learn_peer_tls(tls, addr, true);
}

}  // namespace

asio::awaitable<void> ClusterNode::serve_inbound(std::shared_ptr<PeerSocket> socket) {
    auto hello = co_await hello_->accept(socket);
    if (!hello) co_return;
    auto addr = inbound_link_address(socket->remote_ip(), hello->metadata, socket->remote_text());
    dial_announced_tunnel(hello->node_id, hello->metadata, addr.label);
    learn_tls_of(*settings_.tls, addr.label, hello->metadata);
    lifecycle_->admit(socket, {hello->node_id, std::move(addr.label), std::move(addr.dial), hello->metadata, true});
}

void ClusterNode::dial_announced_tunnel(const Uuid& peer, const wire::NodeMetadata& metadata,
                                        const std::string& link_addr) {
    if (!metadata.tunnel_endpoint_id) return;
    if (metadata.tunnel_relay_url) dials_->relay_hint(*metadata.tunnel_endpoint_id, *metadata.tunnel_relay_url);
    if (auto tunnel = tunnel_address_to_dial(metadata.tunnel_endpoint_id, host_->metadata().tunnel_endpoint_id, link_addr))
        start_reconnect_loop(*tunnel, peer, true);
}

// The dialling side of the hello: the peer's node id once it accepted us.
asio::awaitable<Uuid> ClusterNode::connect_outbound(std::shared_ptr<PeerSocket> socket, const std::string& addr) {
    std::optional<pm::PeerHelloAck> ack;
    try {
        ack = co_await hello_->offer(socket, addr);
    } catch (const SelfConnection&) {
        dials_->own_address(addr);
        throw;
    }
    co_await hold_for_test(test_hooks::dialled_link_waits_for_file());
    dial_announced_tunnel(ack->node_id, ack->metadata, addr);
    learn_tls_of(*settings_.tls, addr, ack->metadata);
    lifecycle_->admit(socket, {ack->node_id, addr, addr, ack->metadata, false});
    co_return ack->node_id;
}

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await serve_inbound(std::move(socket));
}

}  // namespace velk::cluster
