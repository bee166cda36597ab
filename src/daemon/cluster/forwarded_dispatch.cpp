#include "daemon/cluster/forwarded_dispatch.hpp"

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

}  // namespace velk::cluster
