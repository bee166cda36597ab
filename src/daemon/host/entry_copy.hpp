#pragma once
// Copying a file or a directory tree for the file browser and project files, through handles:
// nothing is reached through a link put in place while the copy runs, and no copy is more open
// than what it copies.
#include <optional>
#include <string>

namespace velk::host {

// Copies what `source` (open for reading: a file, or a directory with everything in it) holds to
// the new entry `name` of the open folder `into`. Each copy keeps the mode bits of what it copies
// (a set-ID bit only where the copy keeps that owner or group), and none is open to others while
// it is filled. Links inside a directory are made anew as links, never followed. A directory is
// not copied into itself, nor deeper than kMaxCopyDepth levels below it. Returns the first
// error's text; what was copied before it stays.
std::optional<std::string> copy_entry(int source, int into, const std::string& name);

}  // namespace velk::host
