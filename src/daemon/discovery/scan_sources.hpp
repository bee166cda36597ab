#pragma once
// The sources that look for daemons which do not announce themselves: other ports of this
// machine's loopback address, the hosts of its private /24 networks, and Docker containers.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/discovery/discovery_types.hpp"
#include "util/awaitable.hpp"

namespace velk::discovery {

struct PortRange {
    std::uint16_t first = 9100;
    std::uint16_t last = 9400;
};

// Whether something accepts a TCP connection within `limit`.
boost::asio::awaitable<bool> tcp_port_open(std::string host, std::uint16_t port, std::chrono::milliseconds limit);

boost::asio::awaitable<SourceResult> discover_localhost(std::uint16_t own_port, PortRange range = {});

// The private IPv4 addresses (10/8, 172.16/12, 192.168/16) of a list, once each, in order.
std::vector<std::string> private_ipv4_addresses(const std::vector<std::string>& interface_addresses);
// Every host of each /24 network of those addresses but the first own address in it.
struct SubnetCandidate {
    std::string host;
    std::string source;  // "subnet" for 172.x networks, "lan" otherwise
};
std::vector<SubnetCandidate> subnet_candidates(const std::vector<std::string>& private_addresses);
boost::asio::awaitable<SourceResult> discover_subnet(std::uint16_t port, std::vector<std::string> interface_addresses);

// The candidate address and name of each container of `docker inspect` output; nothing when the
// text is not a JSON array.
std::vector<std::pair<std::string, std::string>> docker_candidates(const std::string& inspect_json, std::uint16_t port);
boost::asio::awaitable<SourceResult> discover_docker(std::uint16_t port);

}  // namespace velk::discovery
