#pragma once
// What LAN discovery takes from one resolved mDNS service record: where to probe the
// advertising daemon, and the node id it announced.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::discovery {

struct TxtProperty {
    std::string key;
    std::optional<std::string> value;  // raw bytes; absent for a key without "="
};

struct ResolvedServiceRecord {
    std::vector<boost::asio::ip::address> addresses;
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;  // in record order
};

struct MdnsProbeTargets {
    std::vector<std::string> addresses;  // "host:port", "[v6]:port"; byte-wise sorted, unique
    std::optional<std::string> node_id;
};

// Nothing when the record has no address.
std::optional<MdnsProbeTargets> mdns_record_addresses(const ResolvedServiceRecord& record);

}  // namespace velk::discovery
