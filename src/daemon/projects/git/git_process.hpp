#pragma once
// One run of `git`: no terminal, no prompts, its own session and process group, both output
// streams read while it runs, and a time limit after which the whole group is killed.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::projects::git {

struct GitCommand {
    std::string program = "git";  // or the run-as helper
    std::vector<std::string> args;
    std::optional<std::string> working_dir;  // unset when the run-as helper gets it as an argument
    // Added to (or replacing in) `base_env`, in order.
    std::vector<std::pair<std::string, std::string>> env;
    // What the environment starts from: the daemon's own when absent, the account's own for
    // another account.
    std::optional<std::vector<std::string>> base_env;
};

struct GitOutput {
    std::string stdout_bytes;  // unchanged
    std::string stderr_text;   // invalid UTF-8 replaced by U+FFFD
    std::int32_t exit_code = 0;
};

// Runs the command to completion. Throws velk::Error "failed to spawn git: …" when it cannot be
// started, and "git timed out after N s" when it outlived `limit` (its process group was killed).
GitOutput spawn_git_output(const GitCommand& command, std::chrono::milliseconds limit);

}  // namespace velk::projects::git
