#pragma once
// The node's peer port: its listener (handed over across a restart of the daemon), and, when
// another program holds the port and the node may wait for it, a retry every few seconds until
// it listens or stops. The port it announces is the one it listens on, or the one it waits for.
// Its lock is a leaf: the listener is started and stopped with none held.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "util/awaitable.hpp"

namespace velk {
class TaskScope;
}

namespace velk::cluster {

class DialWake;
class PeerListener;
class PeerSocket;
struct NodeSettings;

class PeerPort {
public:
    // The owner's parts it goes through; they outlive it.
    struct Parts {
        // Where, what and how to listen; its TLS is set by the time the port opens.
        const NodeSettings& settings;
        // Where the wait for a taken port runs, till the owner's stop.
        TaskScope& tasks;
        // Set once the owner stops; read under the lock as the listener is kept.
        const std::atomic<bool>& stopped;
        boost::asio::any_io_executor executor;
    };
    struct Hooks {
        // The owner, which a wait for the port keeps alive and an accepted connection needs alive.
        std::function<std::shared_ptr<const void>()> owner;
        // A connection accepted on the port: its hello, and the link it becomes.
        std::function<boost::asio::awaitable<void>(std::shared_ptr<PeerSocket>)> accept;
    };
    PeerPort(Parts parts, Hooks hooks);

    // Binds the port. Throws when it cannot, PeerPortTaken (with what to do about it) when another
    // program holds it, unless the node may wait for it.
    void open();
    std::uint16_t port() const { return port_; }
    // Lets the port go (the daemon that replaces this one is handed it first) and ends the wait.
    void close();

private:
    void listen();
    void wait();
    boost::asio::awaitable<void> listen_once_free(std::shared_ptr<DialWake> wake);

    Parts parts_;
    Hooks hooks_;
    // Set while the node starts or once the port is free, read as it stops.
    mutable std::mutex mutex_;
    std::shared_ptr<PeerListener> listener_;
    std::shared_ptr<DialWake> wait_;
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace velk::cluster
