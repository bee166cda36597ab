#pragma once
// Announces this daemon over mDNS under both service types, with its node id when it has one.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/discovery/mdns_advertiser.hpp"

namespace velk::discovery {

// Null when the advertiser could not start or no registration succeeded (each failure is
// logged as a warning; start-up goes on). `bind` is the client port's bind address: the port is
// announced only where it takes connections.
std::unique_ptr<MdnsAdvertiser> announce_daemon(const std::string& bind, std::uint16_t port,
                                                const std::optional<std::string>& node_id);

}  // namespace velk::discovery
