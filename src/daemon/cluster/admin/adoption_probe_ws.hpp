#pragma once
// The probe's socket over one Beast WebSocket type; included only by the adoption_probe_plain* and
// adoption_probe_tls* files, each instantiating part of it for its own stream.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/cluster/admin/adoption_probe_socket.hpp"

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

inline boost::asio::awaitable<boost::asio::ip::tcp::resolver::results_type> resolve(const std::string& host,
                                                                                     std::uint16_t port) {
    boost::asio::ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
    co_return co_await resolver.async_resolve(bare_host(host), std::to_string(port), boost::asio::use_awaitable);
}

}  // namespace velk::cluster::admin::probe_detail
