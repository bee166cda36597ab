#pragma once
// DNS messages as multicast DNS uses them: questions with their unicast-response bit, records
// with their cache-flush bit, and names inside PTR and SRV data held uncompressed, so that two
// records compare by their data whatever packet they came in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::discovery {

inline constexpr std::uint16_t kDnsTypeA = 1;
inline constexpr std::uint16_t kDnsTypePtr = 12;
inline constexpr std::uint16_t kDnsTypeTxt = 16;
inline constexpr std::uint16_t kDnsTypeAaaa = 28;
inline constexpr std::uint16_t kDnsTypeSrv = 33;
inline constexpr std::uint16_t kDnsTypeNsec = 47;
inline constexpr std::uint16_t kDnsTypeAny = 255;
inline constexpr std::uint16_t kDnsClassIn = 1;
inline constexpr std::uint16_t kDnsResponseFlags = 0x8400;  // a response, authoritative

struct DnsQuestion {
    std::string name;  // with its final dot
    std::uint16_t type = 0;
    std::uint16_t klass = kDnsClassIn;
    bool unicast_response = false;
};

struct DnsRecord {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t klass = kDnsClassIn;
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    std::string data;  // names in it uncompressed

    // The data with the names in it in lower case: what records compare and order by.
    std::string canonical_data() const;
    // Same name, type, class and data; names compare without regard to ASCII case.
    bool same_as(const DnsRecord& other) const;
};

struct DnsMessage {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<DnsQuestion> questions;
    std::vector<DnsRecord> answers;
    std::vector<DnsRecord> authorities;
    std::vector<DnsRecord> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
};

// Nothing when the packet is not a whole, well-formed DNS message.
std::optional<DnsMessage> parse_dns_message(std::string_view packet);
// Uncompressed.
std::string write_dns_message(const DnsMessage& message);

// A name in wire form; labels longer than 63 bytes are cut.
void append_dns_name(std::string& out, std::string_view name);

}  // namespace velk::discovery
