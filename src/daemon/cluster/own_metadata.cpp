#include "daemon/cluster/own_metadata.hpp"

#include <cstdlib>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/host/local_addrs.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/daemon_platforms.hpp"
#include "platform/os_users.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace velk::cluster {

std::optional<std::string> own_display_name(const DaemonConfig& config) {
    if (config.cluster && config.cluster->display_name) return config.cluster->display_name;
    if (config.display_name) return config.display_name;
    auto host = platform::local_host_name();
    if (host.empty()) return std::nullopt;
    return host;
}

std::string own_advertise_address(const DaemonConfig& config, const std::vector<std::string>& local_addresses) {
    if (const char* env = std::getenv("VELKD_ADVERTISE_ADDRESS"); env && *env && is_valid_utf8(env)) return env;
    const std::string port = std::to_string(config.port);
    if (config.cluster && !config.cluster->advertise_addresses.empty()) {
        const auto& first = config.cluster->advertise_addresses.front();
        return first.substr(0, first.find(':')) + ":" + port;
    }
    for (const auto& addr : local_addresses)
        if (addr != "127.0.0.1") return addr + ":" + port;
    return "127.0.0.1:" + port;
}

std::vector<wire::NodeCommand> wire_commands(const std::vector<NodeCommand>& commands) {
    std::vector<wire::NodeCommand> out;
    out.reserve(commands.size());
    for (const auto& c : commands) {
        wire::NodeCommand w;
        w.name = c.name;
        w.program = c.program;
        w.args = c.args;
        w.enabled = c.enabled;
        out.push_back(std::move(w));
    }
    return out;
}

void register_commands_greeting(PeerServers& servers) {
    servers.greet("cluster", PeerServers::GreetTurn::news, [](DaemonContext& daemon, const Uuid& peer) {
        auto commands = wire_commands(daemon.config->get()->commands);
        if (!commands.empty())
            daemon.cluster->send_to_peer(
                peer, wire::PeerMessage(wire::peer_message::PeerNodeCommandsAnnounce{std::move(commands)}));
    });
}

wire::NodeMetadata own_node_metadata(DaemonContext& state, std::optional<std::string> advertise_address) {
    wire::NodeMetadata m;
    // The running build's own word, as /identify gives it.
    m.version = std::string(daemon_version());
    m.platform = VELK_PLATFORM;
    auto config = state.config->get();
    m.display_name = own_display_name(*config);
    m.advertise_address = std::move(advertise_address);
    m.addresses = host::local_addresses(state)->get();
    m.default_pty_shell = config->default_pty_shell;
    m.default_session_user = effective_session_user(*config);
    m.commands = wire_commands(config->commands);
    if (!state.executable.build_date.empty()) m.build_date = state.executable.build_date;
    try {
        m.client_artifact_count = update::count_client_artifacts();
    } catch (const std::exception&) {
    }
    m.daemon_platforms = update::available_daemon_platforms();
    m.tls_enabled = state.agent_reach.tls_enabled;
    auto tunnel = own_tunnel_identity(state);
    m.tunnel_endpoint_id = std::move(tunnel.endpoint_id);
    m.tunnel_relay_url = std::move(tunnel.relay_url);
    m.daemon_hash = state.executable.daemon_hash.peek();
    m.cli_version = state.cli_version->get();
    return m;
}

namespace {

TunnelIdentitySlot& tunnel_identity_slot(const DaemonContext& state) {
    return required_part(state.parts.tunnel_identity, "tunnel identity");
}

}  // namespace

void set_own_tunnel_identity(const DaemonContext& state, OwnTunnelIdentity identity) {
    tunnel_identity_slot(state).set(std::move(identity));
}

OwnTunnelIdentity own_tunnel_identity(const DaemonContext& state) { return tunnel_identity_slot(state).get(); }

}  // namespace velk::cluster
