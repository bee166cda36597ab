/*
 * Builds the PTR question that browses for a service type and turns a response packet into service
 * records. Reading gathers the records of the three sections into one list, then follows names
 * through it: PTR to instance, instance to SRV and TXT, SRV target to addresses. Nothing is kept
 * between calls, so a service comes out only if its PTR and SRV share a packet.
 */
#include "daemon/discovery/mdns_packet.hpp"

#include "daemon/discovery/dns_message.hpp"
#include "util/ascii.hpp"

namespace velk::discovery {

namespace {

// The name a PTR record or the target an SRV record holds, as text.
std::string name_in(const std::string& data, std::size_t at) {
    std::string out;
    // Each step skips a length byte and its label until the zero byte or the end of the data: 3 f
    // o o 0 gives "foo.".
    for (std::size_t i = at; i < data.size() && data[i] != 0; i += 1 + static_cast<unsigned char>(data[i])) {
        out.append(data, i + 1, static_cast<unsigned char>(data[i]));
        out += '.';
    }
    return out;
}

}  // namespace

std::string mdns_query(std::uint16_t id, const std::string& service_type) {
    DnsMessage m;
    m.id = id;
    m.questions.push_back({service_type, kDnsTypePtr, kDnsClassIn, false});
    return write_dns_message(m);
}

std::vector<ResolvedServiceRecord> read_mdns_services(const std::string& packet, const std::string& service_type) {
    std::vector<ResolvedServiceRecord> out;
    auto m = parse_dns_message(packet);
    if (!m || !m->is_response()) return out;
    // These point into `m`, which must stay unchanged while they are in use.
    std::vector<const DnsRecord*> records;
    for (const auto* section : {&m->answers, &m->authorities, &m->additionals})
        for (const auto& r : *section) records.push_back(&r);
    for (const auto* ptr : records) {
        if (ptr->type != kDnsTypePtr || !ascii_iequal(ptr->name, service_type)) continue;
        const std::string instance = name_in(ptr->data, 0);
        ResolvedServiceRecord svc;
        std::optional<std::string> host;
        bool txt_read = false;
        for (const auto* rec : records) {
            if (!ascii_iequal(rec->name, instance)) continue;
            // Priority and weight take bytes 0 to 3, the port 4 and 5, high byte first (0x14 0xE9
            // is 5353), and the target starts at 6, so 7 bytes is the least. The first such SRV
            // counts.
            if (rec->type == kDnsTypeSrv && rec->data.size() >= 7 && !host) {
                svc.port = static_cast<std::uint16_t>((static_cast<unsigned char>(rec->data[4]) << 8) |
                                                      static_cast<unsigned char>(rec->data[5]));
                host = name_in(rec->data, 6);
            } else if (rec->type == kDnsTypeTxt && !txt_read) {
                txt_read = true;
                const std::string& d = rec->data;
                for (std::size_t at = 0; at < d.size();) {
                    std::size_t len = static_cast<unsigned char>(d[at]);
                    // A length that runs past the data ends the reading; the items before it stay.
                    if (at + 1 + len > d.size()) break;
                    std::string item = d.substr(at + 1, len);
                    at += 1 + len;
                    if (item.empty()) continue;
                    auto eq = item.find('=');
                    // Only the first "=" splits: "a=b=c" has the value "b=c", "a=" an empty one,
                    // "a" none.
                    if (eq == std::string::npos)
                        svc.txt.push_back({item, std::nullopt});
                    else
                        svc.txt.push_back({item.substr(0, eq), item.substr(eq + 1)});
                }
            }
        }
        // Without an SRV there is neither a port nor a host to look up.
        if (!host) continue;
        for (const auto* rec : records) {
            if (!ascii_iequal(rec->name, *host)) continue;
            if (rec->type == kDnsTypeA && rec->data.size() == 4) {
                boost::asio::ip::address_v4::bytes_type b;
                std::copy(rec->data.begin(), rec->data.end(), b.begin());
                svc.addresses.emplace_back(boost::asio::ip::address_v4(b));
            } else if (rec->type == kDnsTypeAaaa && rec->data.size() == 16) {
                boost::asio::ip::address_v6::bytes_type b;
                std::copy(rec->data.begin(), rec->data.end(), b.begin());
                svc.addresses.emplace_back(boost::asio::ip::address_v6(b));
            }
        }
        out.push_back(std::move(svc));
    }
    return out;
}

}  // namespace velk::discovery
