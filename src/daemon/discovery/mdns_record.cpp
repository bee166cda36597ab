/*
 * Turns a resolved record into sorted probe addresses, each joined with the record's port, and an
 * optional node id taken from its TXT properties.
 */
#include "daemon/discovery/mdns_record.hpp"

#include <algorithm>

#include "daemon/net/address_text.hpp"
#include "term/utf8_holdback.hpp"
#include "util/ascii.hpp"

namespace velk::discovery {

std::optional<MdnsProbeTargets> mdns_record_addresses(const ResolvedServiceRecord& record) {
    MdnsProbeTargets out;
    for (const auto& a : record.addresses) out.addresses.push_back(net::address_with_port(a, record.port));
    std::sort(out.addresses.begin(), out.addresses.end());
    out.addresses.erase(std::unique(out.addresses.begin(), out.addresses.end()), out.addresses.end());
    if (out.addresses.empty()) return std::nullopt;

    // DNS-SD keys match without regard to case; the first one counts.
    for (const auto& p : record.txt) {
        if (!ascii_iequal(p.key, "node_id")) continue;
        // The value must be UTF-8 to its last byte. A first node_id that is absent, empty or
        // malformed leaves the id unset, though the addresses are still returned.
        if (p.value && !p.value->empty() && term::valid_utf8_prefix(*p.value) == p.value->size()) {
            out.node_id = *p.value;
        }
        break;
    }
    return out;
}

}  // namespace velk::discovery
