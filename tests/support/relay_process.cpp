/*
 * Starts a relay process and daemons that use it, and writes the configuration that ties them
 * together. The relay picks its own port, which start_relay reads from its output and puts in the
 * URL; that URL goes into tunnel_config, and start_with_endpoint waits for the daemon to log its
 * bound endpoint.
 */
#include "support/relay_process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"

namespace velk::test {

using namespace std::chrono_literals;

RelayProcess start_relay(const std::filesystem::path& dir) {
    VelkdProcess::Options ro;
    ro.binary = VELK_RELAY_BINARY;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    ro.args = {"--listen", "127.0.0.1:0"};
    ro.write_config = false;
    std::filesystem::create_directories(dir);
    RelayProcess relay{std::make_unique<VelkdProcess>(dir, ro), {}, 0};
    relay.process->start();
    std::string port;
    EXPECT_TRUE(wait_until(
        [&] {
            const auto out = relay.process->stdout_text();
            const auto at = out.find("listening on port ");
            // Waits for the newline too, or a port of which only part has arrived could be taken
            // as whole.
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
            // The searched text is 18 characters long: with it at 0 and the newline at 22, four
            // digits are taken.
            port = out.substr(at + 18, out.find('\n', at) - at - 18);
            return true;
        },
        30s))
        << relay.process->stderr_text();
    relay.url = "https://127.0.0.1:" + port;
    // `port` stays empty when the wait ran out, and stoi would throw on it.
    relay.port = port.empty() ? 0 : std::stoi(port);
    return relay;
}

std::unique_ptr<VelkdProcess> start_with_endpoint(const std::filesystem::path& where, VelkdProcess::Options options) {
    auto daemon = start_healthy(where, std::move(options));
    if (!wait_until([&] { return daemon->stderr_text().find("Velk Tunnel endpoint bound") != std::string::npos; }, 60s))
        throw std::runtime_error("velkd in " + where.string() + " bound no tunnel endpoint:\n" + daemon->stderr_text());
    return daemon;
}

std::string tunnel_config(const tunnel::TunnelSecretKey& key, const std::string& node_id,
                          const std::string& relay_url) {
    // `token` must precede the first table header, or TOML would make it a key of that table.
    return "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(node_id) +
           "\ncluster_token = " + toml_quoted(kTestClusterToken) +
           "\n[tunnel]\nenabled = true\nsecret_key = " + toml_quoted(tunnel::encode_tunnel_secret_key(key)) +
           "\nrelay_url = " + toml_quoted(relay_url) + "\n";
}

}  // namespace velk::test
