#pragma once
// Handshakes a tunnel endpoint is made to start and never sees completed, for tests and
// benchmarks of what a flood costs it: client Initials made by the tunnel's own QUIC connection,
// each with fresh connection ids, sent through a relay to one endpoint id from one UDP socket.
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace velk::test {

class HandshakeFlood {
public:
    // Through the relay at `relay` to `endpoint_id` (64 hex), from a socket bound to `local`.
    HandshakeFlood(const boost::asio::ip::udp::endpoint& relay, const std::string& endpoint_id,
                   const boost::asio::ip::address& local = boost::asio::ip::make_address("127.0.0.1"));
    ~HandshakeFlood();
    HandshakeFlood(const HandshakeFlood&) = delete;
    HandshakeFlood& operator=(const HandshakeFlood&) = delete;

    // `count` first Initials, none of them followed up (whatever answers them is never read).
    void initials(std::size_t count);
    // `count` handshakes taken as far as the endpoint lets a client go without finishing: each
    // client answers the endpoint's Retry, if it sends one, and nothing after it. Returns once
    // every client sent its Initial again with the token, or `deadline` passed; how many did.
    std::size_t half_open(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(30));

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velk::test
