#pragma once
// The interfaces multicast DNS runs on: up, multicast-capable, with an IPv4 address.
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <string>
#include <vector>

namespace velk::discovery {

struct MulticastInterface {
    unsigned index = 0;
    std::string name;
    std::vector<boost::asio::ip::address_v4> addresses;
    std::vector<boost::asio::ip::address_v4> netmasks;  // one for each address
    std::vector<boost::asio::ip::address_v6> addresses6;
    std::vector<boost::asio::ip::address_v6> netmasks6;  // one for each address

    // Whether `a` is on one of the interface's networks.
    bool on_link(const boost::asio::ip::address_v4& a) const;
    bool on_link(const boost::asio::ip::address& a) const;
};

// Only the interfaces named in VELKD_MDNS_INTERFACES (comma-separated) when it is set, so tests
// keep multicast DNS off the machine's real networks. Throws std::system_error when the
// interface list cannot be read.
std::vector<MulticastInterface> multicast_interfaces();

// Of `interfaces`, those on which a listener bound to `listening` takes connections, each with
// only the IPv4 addresses it takes them at: all of them for an unspecified address, the one
// address itself for an IPv4 one, none for a loopback or IPv6 address.
std::vector<MulticastInterface> reachable_at(std::vector<MulticastInterface> interfaces,
                                             const boost::asio::ip::address& listening);

}  // namespace velk::discovery
