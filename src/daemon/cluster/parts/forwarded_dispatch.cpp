#include "daemon/cluster/parts/forwarded_dispatch.hpp"

namespace velk::cluster {

std::optional<std::string> forwarded_refusal(wire::ClientMessage::Kind kind) {
    switch (wire::client_message_route(kind).forwarding) {
        case wire::Forwarding::never: return std::string(kNotForwardable);
        case wire::Forwarding::client_starts: return std::string(kMoveStartsOnClient);
        case wire::Forwarding::served:
        case wire::Forwarding::only: break;
    }
    return std::nullopt;
}

std::string_view forwarded_kind(std::string_view payload) {
    // The encoder writes the type first.
    constexpr std::string_view head = "{\"type\":\"";
    if (!payload.starts_with(head)) return {};
    payload.remove_prefix(head.size());
    const auto tag = payload.substr(0, payload.find('"'));
    return wire::client_message_kind_of_tag(tag) ? tag : std::string_view{};
}

bool reads_only_own_records(std::string_view payload) {
    const auto kind = wire::client_message_kind_of_tag(forwarded_kind(payload));
    return kind && wire::client_message_reads_own_records(*kind);
}

}  // namespace velk::cluster
