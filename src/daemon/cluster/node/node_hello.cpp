// A connection whose hello passed becomes a link, both ways (the hello itself: hello_exchange.hpp;
// the reconnect loops that dial: dialler.hpp).
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_dials.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/test_hold.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

asio::awaitable<void> ClusterNode::serve_inbound(std::shared_ptr<PeerSocket> socket) {
    auto hello = co_await hello_->accept_link(socket);
    if (!hello) co_return;
    dialling_->tunnel_announced(hello->peer, hello->metadata, hello->addr);
    lifecycle_->admit(
        socket, {hello->peer, std::move(hello->addr), std::move(hello->dial_addr), std::move(hello->metadata), true});
}

// The dialling side of the hello: the peer's node id once it accepted us.
asio::awaitable<Uuid> ClusterNode::connect_outbound(std::shared_ptr<PeerSocket> socket, const std::string& addr) {
    // An address that leads back to this node ends its loop, which marks it.
    std::optional<HelloExchange::Passed> hello = co_await hello_->offer_link(socket, addr);
    co_await hold_for_test(test_hooks::dialled_link_waits_for_file());
    dialling_->tunnel_announced(hello->peer, hello->metadata, addr);
    const Uuid peer = hello->peer;
    lifecycle_->admit(socket,
                      {peer, std::move(hello->addr), std::move(hello->dial_addr), std::move(hello->metadata), false});
    co_return peer;
}

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await serve_inbound(std::move(socket));
}

}  // namespace velk::cluster
