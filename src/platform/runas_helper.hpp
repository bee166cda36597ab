#pragma once
// The product's helper programs found beside the daemon: the run-as helper that starts a
// command as another OS user, and the command-line tool.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

inline constexpr const char* kRunasHelperName = "velk-runas";
inline constexpr const char* kCliName = "velk";

struct RunAsCommand {
    std::string program;
    std::vector<std::string> args;
    // For another account than this process's: the environment the program starts from, that
    // account's own (account_environment), never this process's. Absent: this process's.
    std::optional<std::vector<std::string>> environment;
};

// The directory of this process's executable.
std::optional<std::filesystem::path> own_executable_dir();

// velk-runas next to the daemon's executable (any entry of that name), else the first regular
// executable of that name on PATH.
std::optional<std::filesystem::path> find_runas_helper();

// The helper as program with the arguments user, working directory, program, arguments, and
// the environment to start it with. Throws velk::Error for an unknown user (checked first) or a missing helper.
RunAsCommand runas_helper_path(const std::string& user, const std::string& program,
                               const std::vector<std::string>& args, const std::string& working_dir);

// The command-line tool: beside the daemon's executable (any entry), else the first regular
// file of that name on PATH, else the bare name.
std::string find_cli_on_path();

}  // namespace velk::platform
