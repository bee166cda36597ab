#pragma once
// velk-relay on a free loopback port, and daemons whose tunnel endpoint registers with it.
#include <filesystem>
#include <memory>
#include <string>

#include "support/velkd_process.hpp"
#include "tunnel/tunnel_key.hpp"

namespace velk::test {

struct RelayProcess {
    std::unique_ptr<VelkdProcess> process;
    std::string url;  // as daemons are given it
    int port = 0;     // its UDP port on 127.0.0.1
};

// The relay serving in `dir` (a test failure when it does not start).
RelayProcess start_relay(const std::filesystem::path& dir);

// A daemon started with `options` that serves and has bound its tunnel endpoint (throws otherwise).
std::unique_ptr<VelkdProcess> start_with_endpoint(const std::filesystem::path& where, VelkdProcess::Options options);

// The configuration of a cluster member `node_id` whose tunnel, of `key`, uses the relay at `relay_url`.
std::string tunnel_config(const tunnel::TunnelSecretKey& key, const std::string& node_id, const std::string& relay_url);

}  // namespace velk::test
