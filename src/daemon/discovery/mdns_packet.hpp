#pragma once
// The few DNS message shapes multicast DNS service discovery needs: a PTR question, and an
// answer carrying PTR, SRV, TXT and address records; and reading the records of any answer.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/discovery/mdns_record.hpp"

namespace velk::discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr const char* kMdnsGroup = "224.0.0.251";

// Names are written with their final dot ("_velk._tcp.local.").
std::string mdns_query(std::uint16_t id, const std::string& service_type);

struct MdnsAnnouncement {
    std::string service_type;
    std::string instance;  // one label
    std::string host;      // "devbox.local."
    std::uint16_t port = 0;
    std::vector<TxtProperty> txt;
    std::vector<boost::asio::ip::address> addresses;
};
std::string mdns_response(std::uint16_t id, const MdnsAnnouncement& a);

struct MdnsQuestion {
    std::uint16_t id = 0;
    bool is_response = false;
    std::vector<std::string> ptr_questions;  // lower case
};
// Nothing when the packet is not a well-formed DNS message.
std::optional<MdnsQuestion> read_mdns_question(const std::string& packet);

// The services of `service_type` an answer packet resolves completely (instance, port and at
// least the addresses it carries); packets that are no answer give nothing.
std::vector<ResolvedServiceRecord> read_mdns_services(const std::string& packet, const std::string& service_type);

}  // namespace velk::discovery
