/*
 * Binds the node's peer listener, hands each connection it takes to the owner's accept hook, and
 * lets the port go on close. A taken port either fails the start or, where the settings allow it,
 * leaves a background task that tries again until it binds, fails otherwise or the owner stops.
 * The listener and the waiting task's wake are shared with close under one mutex.
 */
#include "daemon/cluster/node/peer_port.hpp"

#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/node_setup.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/task_scope.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {
// How often a node that waits for its taken peer port tries it again.
constexpr auto kPeerPortRetry = std::chrono::seconds(5);
}  // namespace

PeerPort::PeerPort(Parts parts, Hooks hooks) : parts_(std::move(parts)), hooks_(std::move(hooks)) {}

void PeerPort::open() {
    try {
        listen();
    } catch (const PeerPortTaken&) {
        if (!parts_.settings.peer_port_may_wait) throw;
        wait();
    }
}

// Serves both the first try and each later one, so a taken port has to leave here as
// PeerPortTaken: open and the retry loop go on waiting for that type alone.
void PeerPort::listen() {
    const auto& settings = parts_.settings;
    // Held weakly, since the listener is kept by a part of the owner and a strong hold in its
    // handler would keep both alive. A connection that comes once the owner is gone is dropped.
    std::weak_ptr<const void> weak = hooks_.owner();
    const std::string peer_bind = settings.bind_host + ":" + std::to_string(settings.peer_port);
    std::shared_ptr<PeerListener> listener;
    try {
        listener = start_peer_listener(
            parts_.executor, settings.bind_host, settings.peer_port,
            [weak, accept = hooks_.accept](std::shared_ptr<PeerSocket> socket) -> asio::awaitable<void> {
                if (auto held = weak.lock()) co_await accept(std::move(socket));
            },
            settings.tls, settings.door, settings.link_executor, settings.listener_handoff.claim);
    } catch (const PeerPortTaken& e) {
        throw PeerPortTaken("binding peer server to " + peer_bind + ": " + e.message() +
                            " (another program listens there; choose another port with `[cluster] peer_port` in "
                            "config.toml)");
    } catch (const std::exception& e) {
        throw Error::with_context("binding peer server to " + peer_bind, e);
    }
    bool stopped = false;
    {
        // Checked and stored under the lock close takes, with the stop flag set before close runs:
        // either the flag is seen here, or close finds the listener stored.
        std::lock_guard lock(mutex_);
        stopped = parts_.stopped;
        if (!stopped) listener_ = listener;
    }
    // Stopped while it bound: the port is let go at once.
    if (stopped) {
        stop_peer_listener(listener);
        return;
    }
    // Read back from the listener, as a configured port of 0 lets the system choose one.
    port_ = peer_listener_port(*listener);
    if (settings.listener_handoff.listening) settings.listener_handoff.listening(peer_listener_descriptor(*listener));
    log::info(kTransportTarget, "peer server listening",
              {{"addr", settings.bind_host + ":" + std::to_string(port_.load())}, {"tls", serves_tls(*settings.tls)}});
    log::info(kTransportTarget, "cluster peer server started",
              {{"peer_bind", peer_bind}, {"tls", serves_tls(*settings.tls)}});
}

void PeerPort::wait() {
    log::warn(kTransportTarget,
              "peer port taken - serving without a peer server and trying it again in the background; choose "
              "another port with `[cluster] peer_port` in config.toml",
              {{"peer_bind", parts_.settings.bind_host + ":" + std::to_string(parts_.settings.peer_port)}});
    // Announced meanwhile as the port this node is to listen on.
    port_ = parts_.settings.peer_port;
    auto wake = std::make_shared<DialWake>(parts_.executor);
    {
        // Stored before the loop is spawned, so that close can cut short even its first sleep.
        std::lock_guard lock(mutex_);
        wait_ = wake;
    }
    auto waiting = listen_once_free(std::move(wake));
    parts_.tasks.spawn(parts_.executor, std::move(waiting));
}

asio::awaitable<void> PeerPort::listen_once_free(std::shared_ptr<DialWake> wake) {
    // Keeps the owner, and with it this object, alive across the sleeps.
    auto owner = hooks_.owner();
    while (!parts_.stopped) {
        co_await wake->sleep(kPeerPortRetry);
        // close wakes the sleep early, so a stop is looked for again before another bind.
        if (parts_.stopped) co_return;
        try {
            listen();
            // Still taken: the next turn sleeps another five seconds and tries again.
            co_return;
        } catch (const PeerPortTaken&) {
        } catch (const std::exception& e) {
            log::error(kTransportTarget, "peer server cannot listen - giving up on it", {{"error", e.what()}});
            co_return;
        }
    }
}

void PeerPort::close() {
    std::shared_ptr<PeerListener> listener;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock, so a second close finds none and returns, and the handoff and
        // the stop run unlocked.
        listener = std::move(listener_);
        if (wait_) wait_->wake();
    }
    if (!listener) return;
    // Held on for the daemon that replaces this one, if one does, before it is closed here.
    const auto& handoff = parts_.settings.listener_handoff;
    if (handoff.stopping) handoff.stopping(peer_listener_descriptor(*listener));
    stop_peer_listener(listener);
}

}  // namespace velk::cluster
