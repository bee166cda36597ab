#pragma once
// Runs an outside program to its end within a time limit and collects what it printed.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::platform {

struct ProgramOutput {
    std::int32_t exit_code = 0;  // 128 + signal when a signal ended it
    std::string out;
    std::string err;
};

// `program` is looked up on PATH when it holds no '/'. Standard input is empty. Throws
// std::system_error when it cannot be started (what() is the system's text) and velk::Error
// when it outlives `limit` (it is killed with its process group then). Each stream keeps at
// most `max_bytes`.
ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, std::size_t max_bytes = 16u << 20);

}  // namespace velk::platform
