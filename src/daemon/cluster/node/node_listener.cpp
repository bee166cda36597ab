// The node's peer port: its listener, handed over across a restart, and the wait for a port that
// another program holds; and the links that come through the relay tunnel instead.
#include "daemon/cluster/node/link_admission.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {
// How often a node that waits for its taken peer port tries it again.
constexpr auto kPeerPortRetry = std::chrono::seconds(5);
}  // namespace

void ClusterNode::listen_on_peer_port() {
    std::weak_ptr<ClusterNode> weak = weak_from_this();
    const std::string peer_bind = settings_.bind_host + ":" + std::to_string(settings_.peer_port);
    std::shared_ptr<PeerListener> listener;
    try {
        listener = start_peer_listener(
            executor_, settings_.bind_host, settings_.peer_port,
            [weak](std::shared_ptr<PeerSocket> socket) -> asio::awaitable<void> {
                if (auto self = weak.lock()) co_await self->admission_->accept(std::move(socket));
            },
            settings_.tls, settings_.door, settings_.link_executor, settings_.listener_handoff.claim);
    } catch (const PeerPortTaken& e) {
        throw PeerPortTaken("binding peer server to " + peer_bind + ": " + e.message() +
                            " (another program listens there; choose another port with `[cluster] peer_port` in "
                            "config.toml)");
    } catch (const std::exception& e) {
        throw Error::with_context("binding peer server to " + peer_bind, e);
    }
    bool stopped = false;
    {
        std::lock_guard lock(listener_mutex_);
        stopped = stopped_;
        if (!stopped) listener_ = listener;
    }
    // Stopped while it bound: the port is let go at once.
    if (stopped) {
        stop_peer_listener(listener);
        return;
    }
    listening_port_ = peer_listener_port(*listener);
    if (settings_.listener_handoff.listening) settings_.listener_handoff.listening(peer_listener_descriptor(*listener));
    log::info(kTransportTarget, "peer server listening",
              {{"addr", settings_.bind_host + ":" + std::to_string(listening_port_.load())},
               {"tls", serves_tls(*settings_.tls)}});
    log::info(kTransportTarget, "cluster peer server started",
              {{"peer_bind", peer_bind}, {"tls", serves_tls(*settings_.tls)}});
}

void ClusterNode::wait_for_peer_port() {
    log::warn(kTransportTarget,
              "peer port taken - serving without a peer server and trying it again in the background; choose "
              "another port with `[cluster] peer_port` in config.toml",
              {{"peer_bind", settings_.bind_host + ":" + std::to_string(settings_.peer_port)}});
    // Announced meanwhile as the port this node is to listen on.
    listening_port_ = settings_.peer_port;
    auto wake = std::make_shared<DialWake>(executor_);
    {
        std::lock_guard lock(listener_mutex_);
        port_wait_ = wake;
    }
    auto waiting = listen_once_free(std::move(wake));
    tasks_.spawn(executor_, std::move(waiting));
}

asio::awaitable<void> ClusterNode::listen_once_free(std::shared_ptr<DialWake> wake) {
    auto self = shared_from_this();
    while (!stopped_) {
        co_await wake->sleep(kPeerPortRetry);
        if (stopped_) co_return;
        try {
            listen_on_peer_port();
            co_return;
        } catch (const PeerPortTaken&) {
        } catch (const std::exception& e) {
            log::error(kTransportTarget, "peer server cannot listen - giving up on it", {{"error", e.what()}});
            co_return;
        }
    }
}

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await admission_->accept(std::move(socket));
}

void ClusterNode::stop_listening() {
    std::shared_ptr<PeerListener> listener;
    {
        std::lock_guard lock(listener_mutex_);
        listener = std::move(listener_);
        if (port_wait_) port_wait_->wake();
    }
    if (!listener) return;
    // Held on for the daemon that replaces this one, if one does, before it is closed here.
    if (settings_.listener_handoff.stopping) settings_.listener_handoff.stopping(peer_listener_descriptor(*listener));
    stop_peer_listener(listener);
}

}  // namespace velk::cluster
