#pragma once
// How many columns a character takes: as the host's C library counts them (wcwidth in a UTF-8
// locale), which is what the programs in the sessions count with and what their terminals show.
// Every cell the emulator writes takes its width from here; reflow and rendering follow the cells.

namespace velk::term {

// 1 or 2; 0 for a character kept in the cell before it (combining marks, conjoining vowels and
// finals of Hangul, zero-width spaces and marks); -1 for a control, which prints nothing.
int char_width(char32_t c);

}  // namespace velk::term
