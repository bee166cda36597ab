#pragma once
// A child process whose standard input, output and error are pipes to this process. The
// child leads a process group of its own, so everything it starts can be ended with it.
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

}  // namespace velk::platform
