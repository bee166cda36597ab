#pragma once
// Asks a program for its version: runs it with "--version" and takes the last word it printed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// The last white-space separated word of `output`; none when it has no word.
std::optional<std::string> last_word(std::string_view output);

// None when the program cannot be started, prints no word, or is still running after `limit`
// (it is killed then). The exit status is ignored.
std::optional<std::string> program_version(const std::filesystem::path& program,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velk::platform
