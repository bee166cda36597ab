#include "daemon/server/discovery/mdns_record.hpp"

#include <algorithm>

#include "daemon/session/utf8_holdback.hpp"

namespace velk::discovery {
namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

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
        if (!iequals_ascii(p.key, "node_id")) continue;
        if (p.value && !p.value->empty() && session::valid_utf8_prefix(*p.value) == p.value->size()) {
            out.node_id = *p.value;
        }
        break;
    }
    return out;
}

}  // namespace velk::discovery
