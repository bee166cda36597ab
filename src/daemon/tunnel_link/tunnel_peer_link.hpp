#pragma once
// Peer links over the relay tunnel: a tunnel stream as the cluster's PeerSocket, and the dialer
// through which the cluster reaches peers addressed "tunnel:<endpoint id>".
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/async_semaphore.hpp"
#include "tunnel/tunnel_endpoint.hpp"
#include "tunnel/tunnel_pump.hpp"
#include "util/awaitable.hpp"

namespace velk::tunnel_link {

// Labelled "tunnel:" and the remote endpoint id.
// `read_limit`: the largest message read until the hello passed (an accepted stream), or for good
// (one this node dialled). `gate`: where an accepted stream's failed hellos count.
std::shared_ptr<cluster::PeerSocket> make_tunnel_peer_socket(std::shared_ptr<tunnel::TunnelMessageStream> stream,
                                                             std::size_t read_limit,
                                                             std::shared_ptr<net::LoginGate> gate = nullptr);

class TunnelDialer : public std::enable_shared_from_this<TunnelDialer> {
public:
    // `endpoint` empty: the first dial binds a dial-only endpoint with a fresh key, so peers
    // never see this daemon's own tunnel identity on its outbound links.
    TunnelDialer(boost::asio::any_io_executor executor, std::string relay_url,
                 std::shared_ptr<tunnel::TunnelEndpoint> endpoint = nullptr);
    ~TunnelDialer();

    boost::asio::awaitable<std::shared_ptr<cluster::PeerSocket>> dial_tunnel_peer(std::string endpoint_id,
                                                                                  std::optional<std::string> relay_url);

private:
    boost::asio::awaitable<std::shared_ptr<tunnel::TunnelEndpoint>> dialer_endpoint();

    boost::asio::any_io_executor executor_;
    std::string relay_url_;
    std::shared_ptr<AsyncSemaphore> bind_permit_ = std::make_shared<AsyncSemaphore>(1);
    std::mutex mutex_;
    std::shared_ptr<tunnel::TunnelEndpoint> endpoint_;
    bool owns_endpoint_ = false;
};

// What the cluster node calls for a "tunnel:" peer: at most 20 s, errors as "tunnel dial to ...".
// `relay_url` is the relay to ask where the endpoint is; none: the dialer's own.
boost::asio::awaitable<std::shared_ptr<cluster::PeerSocket>> dial_with_limit(std::shared_ptr<TunnelDialer> dialer,
                                                                             std::string endpoint_id,
                                                                             std::optional<std::string> relay_url);

}  // namespace velk::tunnel_link
