#pragma once
// Runs an outside program to its end within a time limit and collects what it printed. The one
// runner for short-lived programs (tools, probes, git): no terminal, empty standard input, its
// own process group, both streams read while it runs, and the whole group killed on time-out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace velk::platform {

struct ProgramOutput {
    std::int32_t exit_code = 0;  // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

struct ProgramRun {
    std::string program;  // looked up on PATH when it holds no '/'
    std::vector<std::string> args;
    std::optional<std::string> working_dir;
    // Added to (or replacing in) `base_env`, in order.
    std::vector<std::pair<std::string, std::string>> env;
    // "NAME=value" entries the environment starts from; the daemon's own when absent.
    std::optional<std::vector<std::string>> base_env;
    // A session of its own as well (no controlling terminal to prompt on), not only a group.
    bool new_session = false;
    std::chrono::milliseconds limit{0};
    std::size_t max_bytes = 16u << 20;  // kept per stream; the rest is read and dropped
    // Readable once the run is to stop early (an eventfd, say): the group is killed and
    // ProgramCancelled thrown. Not owned.
    int cancel_fd = -1;
    // What the program left running in its group is killed once it has ended.
    bool end_group_at_exit = false;
};

// The program outlived its limit; its process group has been killed and the program reaped.
class ProgramTimedOut : public Error {
public:
    using Error::Error;
};

// The run was stopped through its cancel descriptor; its process group has been killed.
class ProgramCancelled : public Error {
public:
    using Error::Error;
};

// Throws std::system_error when the program cannot be started (what() is the system's text),
// ProgramTimedOut ("timed out after <limit>ms") when it outlives its limit and ProgramCancelled
// when its cancel descriptor fires first.
ProgramOutput run_program(const ProgramRun& run);
ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::size_t max_bytes = 16u << 20);

}  // namespace velk::platform
