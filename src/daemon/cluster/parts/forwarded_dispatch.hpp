#pragma once
// Which client requests a peer may have this node serve: a forwarded request runs against this
// node's own handlers, without routing of its own, except for the kinds refused here.
#include <optional>
#include <string>
#include <string_view>

#include "wire/client_message.hpp"

namespace velk::cluster {

inline constexpr std::string_view kNotForwardable = "message not supported for forwarding";
inline constexpr std::string_view kMoveStartsOnClient =
    "public task move orchestration must start on a client connection";

// The refusal text for a kind a peer may not forward, or nothing when this node serves it.
std::optional<std::string> forwarded_refusal(wire::ClientMessage::Kind kind);

// Whether a forwarded request (its ClientMessage JSON) only reads what this node alone keeps, its
// tasks and its notes vault, which no change a peer sends touches (`reads=own` in its schema): it
// need not wait for the changes that came before it.
bool reads_only_own_records(std::string_view payload);

// The type of a forwarded request (its ClientMessage JSON) when it names a kind, wherever in the
// object a writer put it and however spaced; else empty (a tag written with escapes among them).
std::string_view forwarded_kind(std::string_view payload);

}  // namespace velk::cluster
