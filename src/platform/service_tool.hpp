#pragma once
// Runs a service-manager tool (systemctl) to completion within a time limit. A failure becomes
// one error line: the command, " failed: " and what the tool wrote to standard error.
#include <chrono>
#include <string>
#include <vector>

namespace velk::platform {

// `program` is looked up on PATH. Standard input is empty, standard output discarded. Throws
// velk::Error when it cannot start, exits non-zero, or outlives `limit` (it is killed then).
void run_service_tool(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace velk::platform
