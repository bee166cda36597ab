#pragma once
// The peer protocol over TLS as a host the test plays speaks it: a link of its own dialled to a
// daemon's peer port, presenting a certificate it holds (or none) and saying hello as any member
// it likes; and a listener in a member's place that presents a certificate and keeps what each
// dial says first. What is read is decoded strictly (decode_peer_strictly).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_cert.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {

class TlsPeerLink {
public:
    // Connects to `host:port` over TLS, presenting `cert` (none: no certificate) and trusting any
    // certificate the daemon serves. Throws when it cannot connect or the handshake fails.
    TlsPeerLink(const std::string& host, int port, const std::optional<SelfSignedCert>& cert);
    ~TlsPeerLink();
    TlsPeerLink(const TlsPeerLink&) = delete;
    TlsPeerLink& operator=(const TlsPeerLink&) = delete;

    // Says hello as `id` with `token`: the answer, nothing when the connection ended without one.
    std::optional<wire::peer_message::PeerHelloAck> hello(const Uuid& id, const std::string& token);
    void send(const wire::PeerMessage& message);
    // The next message within `limit`; nothing once the link ended or nothing came.
    std::optional<wire::PeerMessage> next(std::chrono::milliseconds limit);
    // Every message that comes within `limit`, or until the link ends.
    std::vector<wire::PeerMessage> read_for(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Listens on `host:port` in place of a member, presenting `cert`: each connection is taken through
// its TLS handshake and WebSocket upgrade, its first text frame kept, and closed.
class TlsPeerListener {
public:
    // Throws when the address cannot be listened on.
    TlsPeerListener(const std::string& host, int port, const SelfSignedCert& cert);
    ~TlsPeerListener();
    TlsPeerListener(const TlsPeerListener&) = delete;
    TlsPeerListener& operator=(const TlsPeerListener&) = delete;

    // Connections that came, and how many of them finished the TLS handshake.
    int connections() const { return connections_; }
    int handshakes() const { return handshakes_; }
    std::vector<std::string> first_frames() const;

private:
    void serve();

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> connections_{0}, handshakes_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> frames_;
    std::thread thread_;
};

}  // namespace velk::test
