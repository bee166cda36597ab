#pragma once
// A keystroke as clients send it, read without the general reader: the one shape
// {"type":"send_pty_input","session_id":"<id>","data":"<text>"}, its data printable ASCII without
// escapes, nothing before, between or after. Any other text, however valid, is left to the general
// reader, which reads this shape to the same message.
#include <optional>
#include <string_view>

#include "wire/client_message.hpp"

namespace velk::wire {

std::optional<ClientMessage> read_plain_keystroke(std::string_view text);

}  // namespace velk::wire
