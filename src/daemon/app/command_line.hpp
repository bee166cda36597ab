#pragma once
// The daemon's own command line: what it knows, and the refusal of what it does not. Nothing
// here starts anything, so `velkd --help` or a typo never touches an installation.
#include <string>
#include <vector>

namespace velk {

// Every other failure, a configuration that cannot be used included, ends with status 1.
inline constexpr int kUsageExitStatus = 2;  // an option the daemon does not know

struct CommandLine {
    enum class Action { run, version, help, migrate_layout, refuse };
    Action action = Action::run;
    std::string refusal;  // for refuse: what was wrong, naming the option
};

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace velk
