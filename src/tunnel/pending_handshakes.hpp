#pragma once
// The handshakes a listener has under way, oldest first, within caps per source and in all. A
// handshake over a cap is not refused: the oldest one under way (of that source, or of all) makes
// room, so handshakes left half-open cannot lock out a client that completes its own, and one
// source cannot take the places of all the others.
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velk::tunnel {

class QuicConnection;

// Each handshake under way holds some 200 KB (QUIC and TLS state, the listener's first flight):
// at most 25 MB in all. A client's handshake takes a round trip or two, so even a busy NAT has
// few under way at once.
struct HandshakeLimits {
    std::size_t per_source = 8;
    std::size_t total = 128;
};

// What tells one party from another among the addresses packets come from: an IPv4 address, or
// the /64 an IPv6 host is given (it holds as many addresses as it likes within it).
boost::asio::ip::address source_prefix(const boost::asio::ip::address& address);

class PendingHandshakes {
public:
    explicit PendingHandshakes(HandshakeLimits limits = {}) : limits_(limits) {}

    // Makes room for one more handshake from `source`: gives the connections to end for it.
    std::vector<std::shared_ptr<QuicConnection>> make_room(const boost::asio::ip::address& source);
    void add(const boost::asio::ip::address& source, const std::shared_ptr<QuicConnection>& connection);
    // Those under way now.
    std::size_t count();

private:
    struct Entry {
        boost::asio::ip::address source;
        std::weak_ptr<QuicConnection> connection;
    };
    // Forgets those that completed or ended.
    void prune();

    const HandshakeLimits limits_;
    std::deque<Entry> entries_;
};

}  // namespace velk::tunnel
