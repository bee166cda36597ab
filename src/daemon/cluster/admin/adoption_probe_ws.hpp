#pragma once
// The probe's socket over one Beast WebSocket type; included only by the adoption_probe_plain* and
// adoption_probe_tls* files, each instantiating part of it for its own stream.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/cluster/admin/adoption_probe_socket.hpp"
#include "platform/socket_owner.hpp"
#include "util/error.hpp"
#include "ws_client/dial.hpp"

namespace velk::cluster::admin::probe_detail {

template <typename Ws>
class BeastProbeSocket final : public ProbeSocket {
public:
    explicit BeastProbeSocket(Ws& ws) : ws_(ws) {}

    // Defined in adoption_probe_ws_read.hpp and adoption_probe_ws_write.hpp, and instantiated in
    // files of their own: over TLS, connecting, reading and writing are each a heavy instantiation.
    boost::asio::awaitable<std::pair<Read, std::string>> read_frame(
        std::chrono::steady_clock::time_point deadline) override;
    boost::asio::awaitable<void> send_text(std::string text, std::string prefix) override;

private:
    Ws& ws_;
};

// The remote's client endpoint, within kConnectLimit; over TLS checked for its address, or `pinned`.
inline ws_client::Dial probe_dial(const ProbeInput& in, std::string pinned = {}) {
    const std::string port = std::to_string(in.remote_port);
    ws_client::Dial to(bare_host(in.remote_ip), port, in.remote_ip + ":" + port, "/ws");
    to.limit = kConnectLimit;
    to.pinned_sha256 = std::move(pinned);
    return to;
}

// The remote's token, and then the cluster's, go to the remote daemon alone: on this host a
// listener of another account (the daemon down, its port taken) is handed nothing.
template <typename Ws>
void require_daemon_listener(Ws& ws, const ProbeInput& in) {
    try {
        platform::require_trusted_listener(boost::beast::get_lowest_layer(ws).socket().native_handle(),
                                           "the node's token", in.remote_ip + ":" + std::to_string(in.remote_port));
    } catch (const Error& e) {
        throw Failure{e.message()};
    }
}

}  // namespace velk::cluster::admin::probe_detail
