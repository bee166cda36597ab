#pragma once
// Session records read or made outside a message: the kind column of the session store, the
// connection time of a connected client, and the process listing's JSON text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/time.hpp"
#include "wire/types.hpp"

namespace velk::wire {

// A TerminalKind stored as its JSON text. Unlike inside a message, the tag must be a string:
// {"type":1} fails with "invalid type: integer `1`, expected variant identifier".
TerminalKind parse_terminal_kind_text(std::string_view text);
std::string terminal_kind_text(const TerminalKind& kind);

// `connected_at` of ConnectedClientInfo: whole seconds since the Unix epoch, 0 before it.
std::int64_t connected_at_seconds(SystemTime now);

// The process listing's text: one ProcessInfo object, or an array of them.
std::vector<ProcessInfo> parse_process_listing(std::string_view text);

}  // namespace velk::wire
