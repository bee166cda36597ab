#pragma once
// The one rule for printing text the daemon holds (names, roles, summaries, messages, its error
// texts): anyone a token lets name things chose it, and a control character in it would reach the
// terminal as a command. What a terminal would obey - C0, DEL, C1 (U+0080-U+009F, CSI among them)
// and bytes that are not UTF-8 - is printed as an escape; everything else as it came.
#include <string>
#include <string_view>

namespace velk::tool {

// For a table cell or a message line: "\x1b", "\x7f", "\u009b", a byte that is not UTF-8 as
// "\xff", and "\" as "\\".
std::string printable(std::string_view text);

// For a JSON text printed as it came: the same characters as JSON escapes ("\u001b", "\u009b"),
// a byte that is not UTF-8 as "\ufffd" (as the daemon's writer sends it), so that the text reads
// as the same JSON. The line breaks and tabs between its tokens are its layout and stay.
std::string printable_json(std::string_view json);

}  // namespace velk::tool
