#include "daemon/cluster/own_metadata.hpp"

#include <cstdlib>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/executable_facts.hpp"
#include "daemon/core/local_address_list.hpp"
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

std::optional<std::string> bound_host(const DaemonConfig& config) {
    const auto& bind = config.bind;
    if (bind.empty() || bind == "0.0.0.0" || bind == "::" || bind == "127.0.0.1" || bind == "localhost")
        return std::nullopt;
    return bind.find(':') == std::string::npos ? bind : "[" + bind + "]";
}

std::string own_advertise_address(const DaemonConfig& config, const std::vector<std::string>& local_addresses) {
    if (const char* env = std::getenv("VELKD_ADVERTISE_ADDRESS"); env && *env && is_valid_utf8(env)) return env;
    const std::string port = std::to_string(config.port);
    if (config.cluster && !config.cluster->advertise_addresses.empty()) {
        const auto& first = config.cluster->advertise_addresses.front();
        return first.substr(0, first.find(':')) + ":" + port;
    }
    // Nothing listens for it elsewhere.
    if (auto bound = bound_host(config)) return *bound + ":" + port;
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

wire::NodeMetadata own_node_metadata(const OwnMetadataSources& own, std::optional<std::string> advertise_address) {
    wire::NodeMetadata m;
    // The running build's own word, as /identify gives it.
    m.version = std::string(daemon_version());
    m.platform = VELK_PLATFORM;
    auto config = own.config->get();
    m.display_name = own_display_name(*config);
    m.advertise_address = std::move(advertise_address);
    // A daemon bound to one address is reached there alone.
    if (auto bound = bound_host(*config))
        m.addresses = {*bound};
    else
        m.addresses = own.local_addresses->get();
    m.default_pty_shell = config->default_pty_shell;
    m.default_session_user = effective_session_user(*config);
    m.commands = wire_commands(config->commands);
    if (!own.executable->build_date.empty()) m.build_date = own.executable->build_date;
    try {
        m.client_artifact_count = update::count_client_artifacts();
    } catch (const std::exception&) {
    }
    m.daemon_platforms = update::available_daemon_platforms();
    m.tls_enabled = own.tls_enabled;
    auto tunnel = own.tunnel_identity->get();
    m.tunnel_endpoint_id = std::move(tunnel.endpoint_id);
    m.tunnel_relay_url = std::move(tunnel.relay_url);
    m.daemon_hash = own.executable->daemon_hash.peek();
    m.cli_version = own.cli_version->get();
    return m;
}

}  // namespace velk::cluster
