#pragma once
// A tunnel endpoint: one UDP socket speaking QUIC, registered with one relay under its endpoint
// id (when it accepts). It takes connections that clients and peers dial, and dials other
// endpoints: straight to the address the relay sees the other end at when that works, through
// the relay otherwise. Every connection is authenticated by TLS 1.3 inside QUIC whichever way its
// packets go, so a dialler talks to the endpoint whose id it named or to nobody.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/tunnel_key.hpp"
#include "tunnel/tunnel_stream.hpp"
#include "util/awaitable.hpp"

namespace velk::tunnel {

inline constexpr const char* kTunnelClientAlpnText = "velk/tunnel/1";
inline constexpr const char* kTunnelPeerAlpnText = "velk/peer/1";
inline constexpr std::string_view kTunnelClientAlpn = kTunnelClientAlpnText;
inline constexpr std::string_view kTunnelPeerAlpn = kTunnelPeerAlpnText;

// One established connection: its single bidirectional stream, the protocol the dialler chose
// and the other end's endpoint id.
struct TunnelConnection {
    std::shared_ptr<TunnelStream> stream;
    std::string alpn;
    EndpointId remote{};
    bool direct = false;  // its packets bypass the relay
    // Where the other end's packets come from, as the relay sees it (its own address on a direct
    // path): proven by the handshake, which it could not have completed elsewhere.
    boost::asio::ip::address source;
    // Ends the connection at once (application code 0 and `reason`), from any thread.
    void close(std::string reason = {}) const;
};

// A connection that reached the endpoint, before its handshake completed.
class IncomingTunnelConnection {
public:
    explicit IncomingTunnelConnection(std::shared_ptr<TunnelStream> stream) : stream_(std::move(stream)) {}
    // The completed handshake; its stream is the first one the other end opens. Throws on a
    // failed handshake.
    boost::asio::awaitable<TunnelConnection> handshake();
    // Drops it unaccepted.
    void refuse();
    boost::asio::any_io_executor executor() const { return stream_->executor(); }

private:
    std::shared_ptr<TunnelStream> stream_;
};

struct TunnelPeerAddress {
    EndpointId id{};
    std::optional<std::string> relay_url;
};
// Throws "invalid tunnel endpoint id: ..." or "invalid tunnel relay URL".
TunnelPeerAddress parse_tunnel_peer_address(std::string_view endpoint_id, std::optional<std::string_view> relay_url);

class TunnelEndpoint {
public:
    // `accept`: register with the relay and offer both protocols; else a dial-only endpoint.
    // Throws "invalid tunnel relay URL", or a bind failure with its cause.
    static boost::asio::awaitable<std::shared_ptr<TunnelEndpoint>> bind(boost::asio::any_io_executor executor,
                                                                        TunnelSecretKey key, std::string relay_url,
                                                                        bool accept);
    virtual ~TunnelEndpoint() = default;
    virtual const EndpointId& id() const = 0;
    // The next connection; nothing once the endpoint is closed (or it takes none).
    virtual boost::asio::awaitable<std::optional<IncomingTunnelConnection>> accept() = 0;
    // Through the address's relay, or this endpoint's own when it names none; directly when the
    // relay knows where the endpoint is and that address answers first.
    virtual boost::asio::awaitable<TunnelConnection> connect(TunnelPeerAddress address, std::string_view alpn) = 0;
    virtual void close() = 0;
    // Handshakes of incoming connections under way (for a listener; a flood's mark).
    virtual boost::asio::awaitable<std::size_t> pending_handshakes() = 0;
};

}  // namespace velk::tunnel
