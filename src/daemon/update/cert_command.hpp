#pragma once
// The command line that provisions this daemon's TLS certificate through the velk tool, shared
// by a set-up asked for here and one driven by a peer.
#include <optional>
#include <string>
#include <vector>

namespace velk::update {

struct CliCommand {
    std::string program;
    std::vector<std::string> args;
};

// The velk tool as found on PATH or beside this daemon, else the bare name "velk".
std::string cli_program_path();

// `velk cert [--config PATH] [--name NAME]`: the config option is left out when this daemon's
// config path cannot be told; the name only when one is given.
CliCommand cert_command(const std::optional<std::string>& tailscale_name);

}  // namespace velk::update
