#include "daemon/update/cert_command.hpp"

#include "daemon/config/config_paths.hpp"
#include "daemon/update/cli_install.hpp"

namespace velk::update {

std::string cli_program_path() {
    if (auto found = find_cli_executable()) return found->string();
    return "velk";
}

CliCommand cert_command(const std::optional<std::string>& tailscale_name) {
    CliCommand command{cli_program_path(), {"cert"}};
    try {
        auto path = config_path();
        command.args.push_back("--config");
        command.args.push_back(path.string());
    } catch (const std::exception&) {
    }
    if (tailscale_name) {
        command.args.push_back("--name");
        command.args.push_back(*tailscale_name);
    }
    return command;
}

}  // namespace velk::update
