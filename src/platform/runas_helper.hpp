#pragma once
// Wrapping a command so that it runs as another OS user through the velk-runas helper.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

inline constexpr const char* kRunasHelperName = "velk-runas";

struct RunAsCommand {
    std::string program;
    std::vector<std::string> args;
};

// The directory of this process's executable.
std::optional<std::filesystem::path> own_executable_dir();

// velk-runas next to the daemon's executable (any entry of that name), else the first regular
// executable of that name on PATH.
std::optional<std::filesystem::path> find_runas_helper();

// The helper as program with the arguments user, working directory, program, arguments.
// Throws velk::Error for an unknown user (checked first) or a missing helper.
RunAsCommand runas_helper_path(const std::string& user, const std::string& program,
                               const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace velk::platform
