#pragma once
// Whether an agent program's screen shows it at work: its status row reads "working" with an
// Esc-to-interrupt hint.
#include <span>
#include <string>

namespace velk::sessions {

// `screen_lines`: the screen's rows, top first, as TermEmu::visible_lines gives them. Only the
// bottom four rows are looked at; both words must be in the same row.
bool agent_output_shows_working(std::span<const std::string> screen_lines);

}  // namespace velk::sessions
