// What a member drives of this node's updates: a self-update from a manifest URL, TLS set-up
// through the velk CLI (each runs on its own and answers the driver before any restart, so the
// driver learns the outcome before the link drops), and the remote-update settings every member
// shares.
#include "daemon/update/peer_update.hpp"

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/service/peer_restart.hpp"
#include "daemon/update/cert_command.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/update_requests.hpp"
#include "platform/program_output.hpp"

namespace velk::update {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using PeerKind = wire::PeerMessage::Kind;

namespace {

// `velk cert` waits on certificate issuance; the driver gives up after a minute anyway.
constexpr auto kCertCommandLimit = std::chrono::minutes(10);

std::string_view trim_blank(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

asio::awaitable<void> reply_self_update_from_url(UpdateNeeds daemon, PeerReply<PeerKind::SelfUpdateFromUrl> answer,
                                                 Uuid driver, pm::SelfUpdateFromUrl request) {
    bool ok = true;
    std::string message;
    try {
        message = co_await daemon_self_update_from_url(std::move(daemon), request.manifest_url, request.token,
                                                       request.refresh_artifacts);
    } catch (const std::exception& e) {
        ok = false;
        message = e.what();
    }
    log::info(log_target::cluster_bridge, "cluster bridge: replying SelfUpdateFromUrlAck",
              {{"driver", driver.to_string()}, {"ok", ok}, {"msg", message}});
    service::acknowledge_driver(answer(pm::SelfUpdateFromUrlAck{ok, message}), driver,
                                "failed to send SelfUpdateFromUrlAck to driver");
}

struct CertOutcome {
    bool ok = false;
    std::string message;
};

CertOutcome provision_certificate(SharedConfig& config, std::optional<std::string> tailscale_name) {
    const auto command = cert_command(tailscale_name);
    const auto& program = command.program;
    platform::ProgramOutput out;
    try {
        out = run_cert_command(config, command, kCertCommandLimit);
    } catch (const std::system_error& e) {
        return {false, "failed to launch '" + program + "': " + e.what()};
    } catch (const std::exception& e) {
        return {false, "velk cert failed: " + std::string(e.what())};
    }
    if (out.exit_code != 0) {
        std::string message =
            "velk cert failed (exit " + std::to_string(out.exit_code) + "): " + std::string(trim_blank(out.err));
        if (auto stdout_text = trim_blank(out.out); !stdout_text.empty()) message += "\n" + std::string(stdout_text);
        return {false, std::move(message)};
    }
    return {true, "certificate provisioned, restarting"};
}

asio::awaitable<void> setup_tls_for_peer(UpdateNeeds daemon, PeerReply<PeerKind::EnableTls> answer, Uuid driver,
                                         std::optional<std::string> tailscale_name) {
    auto job = [config = daemon.config, name = std::move(tailscale_name)] {
        return provision_certificate(*config, name);
    };
    auto outcome = co_await run_blocking(std::move(job));
    service::acknowledge_driver(answer(pm::EnableTlsAck{outcome.ok, outcome.message}), driver,
                                "failed to send EnableTlsAck to driver");
    if (!outcome.ok) co_return;
    co_await service::restart_after_answer(std::move(daemon.stop), log_target::cluster_bridge,
                                           "cluster bridge: restarting daemon after TLS cert provisioning");
}

asio::awaitable<void> self_update_for_peer(UpdateNeeds daemon, PeerCallOf<PeerKind::SelfUpdateFromUrl> call) {
    auto& m = call.payload;
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven remote self-update requested",
              {{"driver", call.from.to_string()}, {"url", m.manifest_url}, {"refresh_artifacts", m.refresh_artifacts}});
    auto tasks = daemon.tasks;
    tasks->spawn(call.executor, reply_self_update_from_url(std::move(daemon), call.answer, call.from, std::move(m)),
                 TaskScope::Work::request);
    co_return;
}

asio::awaitable<void> enable_tls_for_peer(UpdateNeeds daemon, PeerCallOf<PeerKind::EnableTls> call) {
    auto& m = call.payload;
    log::info(log_target::cluster_bridge, "cluster bridge: peer-driven TLS setup requested",
              {{"driver", call.from.to_string()}});
    auto tasks = daemon.tasks;
    tasks->spawn(call.executor,
                 setup_tls_for_peer(std::move(daemon), call.answer, call.from, std::move(m.tailscale_name)),
                 TaskScope::Work::request);
    co_return;
}

// Throws when config.toml cannot be written; the in-memory section is then already replaced.
void apply_synced_update_settings(SharedConfig& config, const wire::RemoteUpdateSettings& settings) {
    std::lock_guard lock(config.file_mutex());
    config.update_and_save([&](DaemonConfig& c) { c.update = update_section_from_settings(settings); });
}

asio::awaitable<void> take_update_sync(UpdateNeeds daemon, PeerCallOf<PeerKind::SyncRemoteUpdateConfig> call) {
    wire::RemoteUpdateSettings settings = std::move(call.payload.settings);
    log::info(log_target::cluster_bridge, "cluster bridge: applying synced remote-update settings",
              {{"url", settings.manifest_url.value_or("None")},
               {"auto_check", settings.auto_check},
               {"interval_secs", settings.interval_secs}});
    auto job = [config = daemon.config, settings]() -> std::string {
        try {
            apply_synced_update_settings(*config, settings);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    std::string error = co_await run_blocking(std::move(job));
    if (!error.empty())
        log::warn(log_target::cluster_bridge, "failed to save config after remote-update sync", {{"error", error}});
}

}  // namespace

void register_peer_update_servers(PeerServers& servers, NeedsOf<UpdateNeeds> needs) {
    auto update = servers.of(std::move(needs));
    // The two actions act once the link's earlier messages are served; the link reads on meanwhile.
    update.add<PeerKind::SelfUpdateFromUrl>(self_update_for_peer);
    update.add<PeerKind::EnableTls>(enable_tls_for_peer);
    update.add<PeerKind::SyncRemoteUpdateConfig>(take_update_sync);
}

asio::awaitable<PeerAck> relay_self_update(std::shared_ptr<ClusterLink> cluster, Uuid peer, std::string manifest_url,
                                           std::optional<std::string> token, bool refresh_artifacts) {
    using namespace std::chrono_literals;
    std::string failure;
    try {
        PeerAsk ask{PeerKind::SelfUpdateFromUrlAck, 360s, "a self-update to {} is already in progress",
                    "target peer disconnected before sending SelfUpdateFromUrlAck"};
        wire::PeerMessagePayload<PeerKind::SelfUpdateFromUrl> request{std::move(manifest_url), std::move(token),
                                                                      refresh_artifacts};
        co_return co_await cluster->ask<PeerKind::SelfUpdateFromUrl>(peer, std::move(request), std::move(ask));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return PeerAck{false, "Relay failed: " + failure};
}

}  // namespace velk::update
