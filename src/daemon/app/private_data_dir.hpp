#pragma once
// The data directory holds the log, the database and the daemon's secrets: at each start the
// directory and the files in it are made the daemon's alone, whatever an older run or the
// operator left them as.
#include <filesystem>

namespace velk {

// Takes every access of the group and other accounts away from `dir` and the regular files
// directly in it (no link followed), warning once for each with the mode it had. A failure is
// warned about and the start goes on.
void make_data_dir_private(const std::filesystem::path& dir);

}  // namespace velk
