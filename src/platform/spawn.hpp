#pragma once
// Starting a process detached from this one: its own session, no terminal, its input on /dev/null
// and its output too unless it keeps this process's.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/handed_listeners.hpp"

namespace velk::platform {

// Starts `exe` with `args` (not counting argv[0]) and lets it go, with the listeners of `listeners`
// as its descriptors 3, 4, ... and the environment that names them; `keep_output`: its standard
// output and error are this process's. Throws std::system_error.
void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                    const ListenerHandOver& listeners = {}, bool keep_output = false);

}  // namespace velk::platform
