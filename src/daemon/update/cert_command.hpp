#pragma once
// The command line that provisions this daemon's TLS certificate through the velk tool, shared
// by a set-up asked for here and one driven by a peer.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/program_output.hpp"

namespace velk {
class SharedConfig;
}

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

// Runs `command` with config.toml held against this daemon's own saves: one landing while the
// tool edits the file would write the running record over the edit and drop the certificate.
// Once the tool succeeds, the running record takes the pair the file names, so later saves keep it.
platform::ProgramOutput run_cert_command(SharedConfig& config, const CliCommand& command,
                                         std::chrono::milliseconds limit, std::size_t max_bytes = 16u << 20);

}  // namespace velk::update
