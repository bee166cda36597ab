#pragma once
// A child process whose standard input, output and error are pipes to this process. The
// child leads a process group of its own, so everything it starts can be ended with it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/unique_fd.hpp"

namespace velk::platform {

struct PipedCommand {
    // A path, or a name looked up on the PATH of `env` (the daemon's PATH when `env` has none).
    std::string program;
    std::vector<std::string> args;
    std::string working_dir;
    // "NAME=value" entries: the whole environment of the child.
    std::vector<std::string> env;
};

struct PipedChild {
    std::unique_ptr<ChildProcess> process;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
};

// Throws std::system_error carrying the operating system's error.
PipedChild spawn_piped(const PipedCommand& command);

// SIGKILL to the group a piped child leads: the child and whatever it started that stayed in
// its group. Call it only while the child is not yet reaped, so the group id is still its own.
// False when nothing got the signal.
bool kill_piped_group(std::uint32_t leader_pid);

}  // namespace velk::platform
