#pragma once
// Session records read or made outside a message: the kind column of the session store, the
// connection time of a connected client, and the process listing's JSON text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"
#include "wire/session.hpp"

namespace velk::wire {

// A TerminalKind stored as its JSON text. Unlike inside a message, the tag must be a string:
// {"type":1} fails with "invalid type: integer `1`, expected variant identifier".
TerminalKind parse_terminal_kind_text(std::string_view text);
std::string terminal_kind_text(const TerminalKind& kind);

// `peer` of ConnectedClientInfo: address ":" port; an IPv6 address in brackets, with "%" and
// its zone index inside them when the zone is not 0.
std::string connected_client_peer(std::string_view address, std::uint16_t port, bool ipv6, std::uint32_t zone = 0);

// The process listing's text: one ProcessInfo object, or an array of them.
std::vector<ProcessInfo> parse_process_listing(std::string_view text);

}  // namespace velk::wire
