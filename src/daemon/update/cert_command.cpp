#include "daemon/update/cert_command.hpp"

#include <mutex>

#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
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

platform::ProgramOutput run_cert_command(SharedConfig& config, const CliCommand& command,
                                         std::chrono::milliseconds limit, std::size_t max_bytes) {
    std::lock_guard lock(config.file_mutex());
    auto out = platform::run_program(command.program, command.args, limit, max_bytes);
    if (out.exit_code != 0) return out;
    try {
        const auto edited = reload_config(*config.file_records(), config_path());
        config.update([&](DaemonConfig& c) {
            c.tls_cert = edited.tls_cert;
            c.tls_key = edited.tls_key;
        });
    } catch (const std::exception&) {
        // A file that cannot be read is the file watcher's to report.
    }
    return out;
}

}  // namespace velk::update
