#pragma once
// Durable replacement of a file: temp sibling, fsync, rename over the target, fsync the directory.
#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace velk {

// Writes `contents` to `target` through `target` + `temp_suffix` (e.g. ".tmp"), created with
// exactly `mode` (whatever the umask or an old temp file). Either the old or the new contents
// survive a crash; never an empty or partial file. Writers of one target in this process take
// turns. Throws velk::Error ("failed to write <target>: <cause>") on failure and removes the temp
// file; if only the final directory sync fails, the new contents are already in place.
void write_file_atomically(const std::filesystem::path& target, std::string_view contents, mode_t mode = 0600,
                           std::string_view temp_suffix = ".tmp");

// The same for a file that holds a secret: the new file keeps the owner and group of the one it
// replaces (where this process may give it away) and its owner's permissions, and gives its group
// and others none (0600 for a new file).
void write_private_file_atomically(const std::filesystem::path& target, std::string_view contents,
                                   std::string_view temp_suffix = ".tmp");

}  // namespace velk
