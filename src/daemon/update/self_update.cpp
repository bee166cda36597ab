#include "daemon/update/self_update.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <iterator>

#include "daemon/config/config_paths.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/exe_replace.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/stage_artifact.hpp"
#include "daemon/update/update_channels.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "wire/server_message.hpp"

namespace velk::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr auto kRestartDelay = std::chrono::milliseconds(500);

// One self-update at a time on this node: two would write the same staged executable.
std::atomic<bool> g_update_running{false};

struct RunningGuard {
    bool owned = false;
    ~RunningGuard() {
        if (owned) g_update_running.store(false);
    }
};

std::optional<wire::ArtifactKind> client_kind(wire::RemoteArtifactKind k) {
    switch (k) {
        case wire::RemoteArtifactKind::Cli: return wire::ArtifactKind::Cli;
        case wire::RemoteArtifactKind::AppInstaller: return wire::ArtifactKind::AppInstaller;
        case wire::RemoteArtifactKind::AndroidApk: return wire::ArtifactKind::AndroidApk;
        default: return std::nullopt;
    }
}

// After a self-update has renamed the new release over the running `exe`: rewrites the other
// installed copies and restarts onto it. Blocking file work: run it off the event loop.
void restart_onto_updated_executable(StopRequests& stop, const fs::path& exe) {
    std::string bytes;
    if (std::ifstream in(exe, std::ios::binary); in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!bytes.empty()) sweep_stale_daemon_binaries(bytes, exe);
    log::info(log_target::service, "self-update: executable replaced; restarting onto it", {{"exe", exe}});
    stop.mark_for_update();
    service::schedule_daemon_restart(stop);
}

// Hands over to the release already swapped in, once the acknowledgement has gone out.
asio::awaitable<void> staged_update_restart_task(std::shared_ptr<StopRequests> stop, fs::path exe) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
    auto restart = [stop, exe] { restart_onto_updated_executable(*stop, exe); };
    co_await run_blocking(std::move(restart));
    g_update_running.store(false);
}

}  // namespace

namespace {
asio::awaitable<void> reply_when_room(Requester requester, wire::server_message::DaemonUpdateAck ack) {
    co_await requester->reply.push(std::move(ack));
}
}  // namespace

void publish_update_ack(const UpdateNeeds& daemon, const Requester& requester, std::optional<std::string> node_id,
                        bool ok, std::string message) {
    wire::server_message::DaemonUpdateAck payload{std::move(node_id), ok, std::move(message)};
    std::string answered;
    if (requester) {
        const auto status = requester->reply.try_push(payload);
        // A full queue is waited on: the pushed copy is shed for a connection that lags behind,
        // and a requester that pipelines its updates would then lose some of its answers.
        if (status == rpc::PushStatus::full)
            daemon.tasks->spawn(requester->executor, reply_when_room(requester, payload), TaskScope::Work::request);
        if (status != rpc::PushStatus::closed) answered = requester->reply.connection_id();
    }
    auto ack = std::make_shared<const wire::ServerMessage>(std::move(payload));
    daemon.channels->update_ack_tx.send({std::move(ack), std::move(answered)});
}

namespace {

// Where an update comes from: the manifest, the client that fetched it, and this node's platform.
struct UpdateSource {
    http::Client client;
    std::string manifest_url;
    wire::RemoteUpdateManifest manifest;
    std::string platform;
};

asio::awaitable<std::string> download_daemon(UpdateSource source) {
    auto daemon = find_manifest_artifact(source.manifest, wire::RemoteArtifactKind::Daemon, source.platform);
    if (!daemon) {
        throw Error("remote manifest (v" + source.manifest.version + ") has no daemon artifact for platform " +
                    source.platform);
    }
    std::string daemon_bytes;
    try {
        daemon_bytes = co_await download_artifact(source.client, source.manifest_url, *daemon);
    } catch (const std::exception& e) {
        throw Error::with_context("daemon binary download failed", e);
    }
    co_return daemon_bytes;
}

asio::awaitable<void> stage_cli(UpdateSource source) {
    const std::string& platform = source.platform;
    auto cli = find_manifest_artifact(source.manifest, wire::RemoteArtifactKind::Cli, platform);
    if (!cli)
        throw Error("remote manifest (v" + source.manifest.version + ") has no CLI artifact for platform " + platform);
    auto slot = artifact_slot(wire::ArtifactKind::Cli, platform);
    if (!slot) throw Error("no local CLI staging slot for platform " + platform);
    std::string cli_bytes;
    try {
        cli_bytes = co_await download_artifact(source.client, source.manifest_url, *cli);
    } catch (const std::exception& e) {
        throw Error::with_context("CLI binary download failed", e);
    }
    auto stage = [dir = *slot, a = *cli, bytes = std::move(cli_bytes)]() -> StageResult {
        try {
            return stage_artifact_file(dir, a.filename, a.build_date, 0, bytes, true, a.sha256);
        } catch (const std::exception& e) {
            throw Error(std::string("CLI staging failed: ") + e.what());
        }
    };
    StageResult staged_cli = co_await run_blocking(std::move(stage));
    if (!staged_cli.final) throw Error("CLI staging did not finalize");
}

// The manifest's other artifacts (other platforms' daemons, the apps) staged where they are
// served from; what failed is given back as warnings.
asio::awaitable<std::vector<std::string>> refresh_artifacts_of(UpdateSource source) {
    std::vector<std::string> warnings;
    for (const auto& a : source.manifest.artifacts) {
        if (a.platform == source.platform &&
            (a.kind == wire::RemoteArtifactKind::Daemon || a.kind == wire::RemoteArtifactKind::Cli)) {
            continue;
        }
        std::optional<fs::path> target;
        if (auto k = client_kind(a.kind)) {
            target = artifact_slot(*k, a.platform);
        } else {
            target = daemon_binary_dir(a.platform);
        }
        if (!target) continue;
        log::info(log_target::update, "remote self-update: refreshing artifact",
                  {{"kind", wire::wire_name(a.kind)}, {"platform", a.platform}, {"target", *target}});
        std::string bytes;
        try {
            bytes = co_await download_artifact(source.client, source.manifest_url, a);
        } catch (const std::exception& e) {
            log::warn(log_target::update, "artifact refresh download failed",
                      {{"error", e}, {"kind", wire::wire_name(a.kind)}, {"platform", a.platform}});
            warnings.push_back(a.filename + ": " + e.what());
            continue;
        }
        auto stage = [dir = *target, a, bytes = std::move(bytes)]() -> std::string {
            try {
                stage_artifact_file(dir, a.filename, a.build_date, 0, bytes, true, a.sha256);
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        };
        if (auto error = co_await run_blocking(std::move(stage)); !error.empty()) {
            warnings.push_back(a.filename + ": " + error);
        }
    }
    co_return warnings;
}

std::string update_summary(const UpdateSource& source, const std::vector<std::string>& warnings) {
    std::string summary = "Daemon and CLI v" + source.manifest.version + " staged from " + source.manifest_url;
    if (!warnings.empty()) {
        summary += " (warnings: ";
        for (std::size_t i = 0; i < warnings.size(); ++i) summary += (i ? "; " : "") + warnings[i];
        summary += ")";
    }
    summary += " - restarting shortly.";
    return summary;
}

}  // namespace

asio::awaitable<std::string> daemon_self_update_from_url(UpdateNeeds daemon, std::string manifest_url,
                                                         std::optional<std::string> token, bool refresh_artifacts) {
    auto platform = remote_update::current_platform();
    if (!platform) throw Error("daemon platform unsupported for remote self-update (linux unknown)");
    bool expected = false;
    if (!g_update_running.compare_exchange_strong(expected, true)) {
        throw Error("a self-update is already in progress on this node");
    }
    RunningGuard guard{true};
    log::info(log_target::update, "remote self-update: fetching manifest",
              {{"url", manifest_url}, {"platform", *platform}, {"refresh_artifacts", refresh_artifacts}});
    auto client = with_context("build http client failed",
                               [&] { return remote_update::self_update_http_client(token, manifest_url); });
    UpdateSource source{std::move(client), std::move(manifest_url), {}, std::move(*platform)};
    try {
        source.manifest = co_await fetch_manifest(source.client, source.manifest_url);
    } catch (const std::exception& e) {
        throw Error::with_context("manifest fetch failed", e);
    }
    std::string daemon_bytes = co_await download_daemon(source);
    auto exe = platform::current_exe_path();
    if (!exe) throw Error("cannot determine current exe");
    const fs::path staged = staged_exe_path(*exe);
    auto discard_staged = [staged] {
        std::error_code ec;
        fs::remove(staged, ec);
    };
    try {
        auto write = [staged, bytes = std::move(daemon_bytes), version = source.manifest.version] {
            write_staged_executable(staged, bytes);
            check_staged_executable(staged, version);
        };
        co_await run_blocking(std::move(write));
        co_await stage_cli(source);
    } catch (...) {
        discard_staged();
        throw;
    }
    // The rollback backup a later layout migration needs must exist before this installation
    // changes; the CLI just staged stays staged.
    {
        auto gate = [] { migration::require_rollback_backup(config_arg()); };
        try {
            co_await run_blocking(std::move(gate));
        } catch (const std::exception& e) {
            discard_staged();
            throw Error(std::string("update blocked because rollback backup is not ready; ") + e.what());
        }
    }
    std::vector<std::string> warnings;
    if (refresh_artifacts) warnings = co_await refresh_artifacts_of(source);
    std::string summary = update_summary(source, warnings);
    // Swapped before the client is told: an executable that cannot be replaced (an immutable
    // file, a directory that refuses the rename) fails the update while the old daemon serves on.
    {
        auto swap = [exe = *exe, staged] { replace_executable(exe, staged); };
        try {
            co_await run_blocking(std::move(swap));
        } catch (const std::exception& e) {
            discard_staged();
            throw Error::with_context("replacing the running executable failed", e);
        }
    }
    // The restart task owns the running flag from here: no second update until it is done.
    guard.owned = false;
    const auto executor = co_await asio::this_coro::executor;
    if (!daemon.tasks->spawn(executor, staged_update_restart_task(daemon.stop, *exe), TaskScope::Work::request))
        g_update_running.store(false);
    co_return summary;
}

asio::awaitable<void> daemon_self_update_task(UpdateNeeds daemon, std::string manifest_url,
                                              std::optional<std::string> token, bool refresh_artifacts,
                                              std::optional<std::string> node_id, Requester requester) {
    try {
        auto summary = co_await daemon_self_update_from_url(daemon, manifest_url, token, refresh_artifacts);
        publish_update_ack(daemon, requester, node_id, true, summary);
    } catch (const std::exception& e) {
        log::warn(log_target::update, "remote self-update failed", {{"error", e}});
        publish_update_ack(daemon, requester, node_id, false, e.what());
    }
}

}  // namespace velk::update
