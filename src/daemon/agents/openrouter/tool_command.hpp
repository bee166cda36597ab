#pragma once
// A program run for a tool call: its own session and process group, output collected whole, a
// time limit, and the whole group killed when the limit passes or the turn is cancelled.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/env_alias.hpp"

namespace velk::agents::openrouter {

class CancelSignal;

struct ToolResult {
    bool success = false;
    std::string output;
};

struct ToolCommand {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path workspace;
    EnvMap env;  // set on top of the daemon's own environment
    std::optional<std::string> run_as_user;
    std::chrono::milliseconds time_limit{600000};
};

// Longer than 65,536 characters: the first 65,536 and "\n[...truncated]".
std::string truncate_tool_output(std::string text);

// Standard output, then "\n[stderr]\n" and standard error when there was any; success exactly when
// the program exited with 0. Every failure (start, wait, time limit, cancel) is a result too.
ToolResult run_tool_command(const ToolCommand& command, const CancelSignal* cancel);

}  // namespace velk::agents::openrouter
