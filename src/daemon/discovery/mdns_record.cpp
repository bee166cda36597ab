#include "daemon/discovery/mdns_record.hpp"

#include <algorithm>

#include "term/utf8_holdback.hpp"
#include "util/ascii.hpp"

namespace velk::discovery {

std::optional<MdnsProbeTargets> mdns_record_addresses(const ResolvedServiceRecord& record) {
    MdnsProbeTargets out;
    const std::string port = std::to_string(record.port);
    for (const auto& a : record.addresses) {
        // to_string gives the RFC 5952 form (lower case, longest zero run compressed).
        out.addresses.push_back(a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port);
    }
    std::sort(out.addresses.begin(), out.addresses.end());
    out.addresses.erase(std::unique(out.addresses.begin(), out.addresses.end()), out.addresses.end());
    if (out.addresses.empty()) return std::nullopt;

    // DNS-SD keys match without regard to case; the first one counts.
    for (const auto& p : record.txt) {
        if (!ascii_iequal(p.key, "node_id")) continue;
        if (p.value && !p.value->empty() && session::valid_utf8_prefix(*p.value) == p.value->size()) {
            out.node_id = *p.value;
        }
        break;
    }
    return out;
}

}  // namespace velk::discovery
