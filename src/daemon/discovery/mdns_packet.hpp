#pragma once
// The browsing side of multicast DNS service discovery: a PTR question, and the services an
// answer resolves.
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/discovery/mdns_record.hpp"

namespace velk::discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

// Names are written with their final dot ("_velk._tcp.local.").
std::string mdns_query(std::uint16_t id, const std::string& service_type);

// The services of `service_type` an answer packet resolves completely (instance, port and at
// least the addresses it carries); packets that are no answer give nothing.
std::vector<ResolvedServiceRecord> read_mdns_services(const std::string& packet, const std::string& service_type);

}  // namespace velk::discovery
