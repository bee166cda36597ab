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
// The same from a text it may take apart: the data is the text's own buffer, so a large paste is
// not copied. `text` is left as it was when it has another shape.
std::optional<ClientMessage> take_plain_keystroke(std::string& text);

}  // namespace velk::wire
