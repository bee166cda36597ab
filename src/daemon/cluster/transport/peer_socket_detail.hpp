#pragma once
// What the peer socket's plain and TLS halves share. Asio only: Beast stays in their .cpp files.
#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "util/error.hpp"

namespace velk::cluster {

class PeerTls {
public:
    PeerTls();
    ~PeerTls();
    struct Contexts;  // the Asio TLS contexts, defined with the TLS stream
    Contexts& contexts() const { return *contexts_; }
    // Which peer addresses speak TLS (peer_socket.hpp: learn_peer_tls, keep_peer_tls_knowledge).
    struct Memory;
    Memory& memory() const { return *memory_; }
    std::shared_ptr<Memory> memory_shared() const { return memory_; }

private:
    std::unique_ptr<Contexts> contexts_;
    std::shared_ptr<Memory> memory_;
};

}  // namespace velk::cluster

namespace velk::cluster::detail {

using tcp = boost::asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& ep);
// TCP_NODELAY and a 30 s / 10 s keepalive.
void configure_peer_socket(tcp::socket& socket);
// What a peer socket is given before it connects (the acceptor before it listens, its connections
// take it): empty unless the kernel's buffers of peer links are held at a size
// (test_hooks::peer_send_buffer, peer_receive_buffer).
std::function<void(tcp::socket&)> peer_socket_sizing();
void size_peer_listener(tcp::acceptor& acceptor);
// The connected far end as host:port ("" once it has gone).
std::string remote_text(const tcp::socket& socket);

struct DialTarget {
    std::string host;  // without brackets
    std::string port;
    std::string host_header;         // host:port as dialled
    std::chrono::seconds limit{20};  // to connect and upgrade
};

// The far end took the connection and said nothing within the dial's limit.
struct PeerNoAnswer : Error {
    explicit PeerNoAnswer(std::chrono::seconds limit)
        : Error("no answer within " + std::to_string(limit.count()) + " s") {}
};
// The dial's limit ran out: a PeerNoAnswer once `connected`, else the path answered nothing.
[[noreturn]] inline void dial_timed_out(std::chrono::seconds limit, bool connected) {
    if (connected) throw PeerNoAnswer(limit);
    throw PeerNotReached("no connection within " + std::to_string(limit.count()) + " s");
}

// The TLS handshake failed or was cut (its certificate aside).
struct PeerTlsFailed : Error {
    using Error::Error;
};
// The far end answered the TLS hello with something that is not TLS: a plain peer port, or
// something that cut the handshake.
struct PeerNotTls : PeerTlsFailed {
    using PeerTlsFailed::PeerTlsFailed;
};
// Whether `addr` is known to speak TLS.
bool spoke_tls(const PeerTls& tls, const std::string& addr);
// The certificate `addr` must present (its SHA-256), when it is pinned.
std::optional<std::string> pinned_certificate(const PeerTls& tls, const std::string& addr);
// What a dial of `addr` trusts: the certificates of the member `expected` there (or of every
// member, when nobody is known there) and the pin of the address; `authority`: the system's
// store too, for the certificate issued for the host dialled; never a revoked one.
struct DialTrust {
    std::set<std::string> trusted;
    bool authority = true;
    std::set<std::string> refused;
};
DialTrust dial_trust(const PeerTls& tls, const std::string& addr, const std::optional<Uuid>& expected);
// The far end speaks TLS, but its certificate is not one this node trusts.
struct PeerCertificateRefused : Error {
    using Error::Error;
};

boost::asio::awaitable<std::shared_ptr<PeerSocket>> dial_plain(boost::asio::any_io_executor strand, DialTarget target);
boost::asio::awaitable<std::shared_ptr<PeerSocket>> dial_tls(boost::asio::any_io_executor strand, DialTarget target,
                                                             Lasting<const PeerTls> tls, DialTrust trust);
// The trust store, read once (on the blocking pool) before the first handshake that needs it.
boost::asio::awaitable<void> peer_trust_loaded(Lasting<const PeerTls> tls);
// What the far end of a finished handshake presented (see FarCertificate); `recorded`: what a dial
// trusted by the members' record.
std::optional<FarCertificate> far_certificate_of(SSL* ssl, const std::set<std::string>& recorded, bool dialled);
// The server side of the upgrade; nothing when it fails (logged at debug).
boost::asio::awaitable<std::shared_ptr<PeerSocket>> accept_plain(tcp::socket socket);
boost::asio::awaitable<std::shared_ptr<PeerSocket>> accept_tls(tcp::socket socket, Lasting<const PeerTls> tls);

}  // namespace velk::cluster::detail
