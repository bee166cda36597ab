#pragma once
// The interfaces multicast DNS runs on: up, multicast-capable, with an IPv4 address.
#include <boost/asio/ip/address_v4.hpp>

#include <string>
#include <vector>

namespace velk::discovery {

struct MulticastInterface {
    unsigned index = 0;
    std::string name;
    std::vector<boost::asio::ip::address_v4> addresses;
    std::vector<boost::asio::ip::address_v4> netmasks;  // one for each address

    // Whether `a` is on one of the interface's networks.
    bool on_link(const boost::asio::ip::address_v4& a) const;
};

// Only the interfaces named in VELKD_MDNS_INTERFACES (comma-separated) when it is set, so tests
// keep multicast DNS off the machine's real networks. Throws std::system_error when the
// interface list cannot be read.
std::vector<MulticastInterface> multicast_interfaces();

}  // namespace velk::discovery
