#include "daemon/tunnel_link/tunnel_connection.hpp"

#include "daemon/cluster/transport/peer_door.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/tunnel_link/tunnel_client_socket.hpp"
#include "daemon/tunnel_link/tunnel_peer_link.hpp"
#include "tunnel/tunnel_pump.hpp"

namespace velk::tunnel_link {

namespace asio = boost::asio;

namespace {

// After the client connection loop returned: time for the Close to reach the client.
constexpr auto kCloseGrace = std::chrono::seconds(5);

asio::ip::tcp::endpoint synthetic_endpoint(const tunnel::SyntheticAddress& a) {
    return {asio::ip::address_v4(a.address), a.port};
}

}  // namespace

asio::awaitable<void> handle_tunnel_connection(tunnel::IncomingTunnelConnection incoming, TunnelNeeds daemon,
                                               std::shared_ptr<net::PreAuthBudget> budget,
                                               std::shared_ptr<TunnelDoor> door) {
    tunnel::TunnelConnection connection;
    try {
        connection = co_await incoming.handshake();
    } catch (const std::exception& e) {
        log::debug(log_target::tunnel, "tunnel handshake failed", {{"error", e.what()}});
        incoming.refuse();
        co_return;
    }
    const bool is_peer = connection.alpn == tunnel::kTunnelPeerAlpn;
    const std::string remote = tunnel::endpoint_id_text(connection.remote);
    const auto executor = co_await asio::this_coro::executor;
    const auto gate = door->gate(connection, is_peer);

    if (is_peer) {
        auto node = cluster::installed_cluster_node(daemon.cluster);
        if (!node) {
            log::warn(log_target::tunnel, "peer tunnel connection but clustering is disabled - closing",
                      {{"remote", remote}});
            connection.close("no cluster");
            co_return;
        }
        // Closed before anything is read, as the peer port closes a blocked address.
        if (!gate->admits()) {
            connection.close();
            co_return;
        }
        gate->report(executor, "connected", [remote](std::size_t count) {
            log::info(log_target::tunnel, "tunnel peer connected", {{"remote", remote}, {"count", count}});
        });
        co_await node->serve_tunnel_link(
            make_tunnel_peer_socket(tunnel::spawn_stream_pumps(connection), cluster::kPreHelloMessageLimit, gate));
        co_return;
    }

    const auto synth = tunnel::synth_peer_addr(connection.remote);
    gate->report(executor, "connected", [remote, synth = synth.to_string()](std::size_t count) {
        log::info(log_target::tunnel, "tunnel client connected",
                  {{"remote", remote}, {"synth_peer", synth}, {"count", count}});
    });
    const auto peer = synthetic_endpoint(synth);
    auto stream = tunnel::spawn_stream_pumps(connection);
    {
        auto socket = make_tunnel_client_socket(stream, budget->admit(peer.address()), remote, gate);
        co_await daemon.serve_client(socket, peer);
        co_await socket->close();
    }
    stream.reset();
    // The pumps end the stream once the client has closed its side, and the connection goes with
    // it; a client that does not close is cut off.
    connection.stream->close_when_idle("done");
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, kCloseGrace);
    timer->async_wait([timer, connection](boost::system::error_code) { connection.close("done"); });
}

}  // namespace velk::tunnel_link
