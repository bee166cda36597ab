#pragma once
// The daemon's own command line: what it knows, and the refusal of what it does not. Nothing
// here starts anything, so `velkd --help` or a typo never touches an installation.
#include <string>
#include <vector>

namespace velk {

// Exit statuses the service unit may name (RestartPreventExitStatus=).
inline constexpr int kUsageExitStatus = 2;         // an option the daemon does not know
inline constexpr int kConfigErrorExitStatus = 78;  // config.toml cannot be used (sysexits EX_CONFIG)

struct CommandLine {
    enum class Action { run, version, help, migrate_layout, refuse };
    Action action = Action::run;
    std::string refusal;  // for refuse: what was wrong, naming the option
};

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

}  // namespace velk
