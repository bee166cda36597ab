/*
 * Update settings are converted, saved and shared here, and the cluster-wide and single-target
 * updates are run. Both updates first resolve a URL and token from the request or the
 * configuration, then relay to peers or update this node, and report each outcome through
 * publish_update_ack instead of throwing. A cluster update also fetches the manifest itself, to
 * learn which nodes are behind, and waits for its relays before touching its own executable.
 * Saving settings takes the config file's lock and reaches the peers only after the save
 * succeeded.
 */
#include "daemon/update/update_requests.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/node_routing.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/peer_update.hpp"
#include "daemon/update/self_update.hpp"
#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "util/uuid.hpp"
#include "util/version.hpp"

namespace velk::update {

namespace asio = boost::asio;
namespace sm = wire::server_message;

namespace {

// Without an [update] section the defaults apply, so callers need not tell "absent" from "empty".
// The section is copied out, and the result does not depend on the snapshot.
UpdateSection section_or_default(const SharedConfig& shared) {
    auto config = shared.get();
    return config->update.value_or(UpdateSection{});
}

}  // namespace

wire::RemoteUpdateSettings settings_from_update_section(const UpdateSection& s) {
    wire::RemoteUpdateSettings out;
    out.manifest_url = s.manifest_url;
    out.channel =
        s.channel == UpdateChannel::unstable ? wire::UpdateChannel::Unstable : wire::UpdateChannel::SemiStable;
    out.token = s.token;
    out.auto_check = s.auto_check;
    out.interval_secs = s.interval_secs;
    return out;
}

// The inverse of settings_from_update_section, except that a URL on a former host is replaced by
// its current form on the way in, so the old one is not stored again.
UpdateSection update_section_from_settings(const wire::RemoteUpdateSettings& s) {
    UpdateSection out;
    out.manifest_url = s.manifest_url;
    if (s.manifest_url) {
        if (auto moved = remote_update::rewrite_legacy_update_url(*s.manifest_url)) out.manifest_url = std::move(moved);
    }
    out.channel = s.channel == wire::UpdateChannel::Unstable ? UpdateChannel::unstable : UpdateChannel::semi_stable;
    out.token = s.token;
    out.auto_check = s.auto_check;
    out.interval_secs = s.interval_secs;
    return out;
}

// Accepts either a base URL or a full manifest URL and gives the manifest of the chosen channel.
// "a/b/manifest.json/ " is trimmed to "a/b/manifest.json", loses its last segment to become "a/b",
// and on the unstable channel ends as "a/b/manifest-unstable.json". A blank URL gives nothing.
std::optional<std::string> manifest_url_for_channel(const UpdateSection& section) {
    if (!section.manifest_url) return std::nullopt;
    std::string url = *section.manifest_url;
    auto b = url.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    url = url.substr(b, url.find_last_not_of(" \t\r\n") - b + 1);
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Only a last segment ending in ".json" is dropped, so a plain directory such as "a/b" is kept
    // whole.
    if (auto slash = url.rfind('/'); slash != std::string::npos && url.substr(slash + 1).ends_with(".json")) {
        url.resize(slash);
    }
    // Reached by input made only of slashes, or by "/x.json", which has nothing left before its
    // slash.
    if (url.empty()) return std::nullopt;
    return url + "/" + (section.channel == UpdateChannel::unstable ? "manifest-unstable.json" : "manifest.json");
}

wire::Answer<wire::ClientMessageKind::GetRemoteUpdateSettings> get_remote_update_settings(const UpdateNeeds& daemon) {
    return sm::RemoteUpdateSettings{settings_from_update_section(section_or_default(*daemon.config))};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetRemoteUpdateSettings>> set_remote_update_settings(
    UpdateNeeds daemon, wire::RemoteUpdateSettings settings) {
    // Failures come back as text instead of an exception, with an empty string meaning success.
    // The job works on a copy of `settings`, because they are used again after the save.
    auto job = [config = daemon.config, settings]() -> std::string {
        std::lock_guard lock(config->file_mutex());
        try {
            // The whole section is replaced, so a field the client left empty clears the stored
            // value.
            config->update_and_save([&](DaemonConfig& c) { c.update = update_section_from_settings(settings); });
        } catch (const Error& e) {
            return e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    };
    if (auto error = co_await run_blocking(std::move(job)); !error.empty()) {
        co_return sm::Error{"failed to save remote-update settings: " + error};
    }
    // Sent only after the save, so peers are not given settings this node failed to keep. The
    // answer moves `settings` and therefore comes last.
    daemon.cluster->broadcast<wire::PeerMessageKind::SyncRemoteUpdateConfig>({settings});
    co_return sm::RemoteUpdateSettings{std::move(settings)};
}

wire::server_message::DaemonUpdateAck refuse_daemon_upload() {
    return sm::DaemonUpdateAck{std::nullopt, false,
                               "daemon-only uploads are disabled during Pelora migration preparation; use the manifest "
                               "URL updater so daemon and CLI remain one release unit"};
}

// URL and token are chosen separately, the request's value before the configured one. A URL from
// the request is used as given, while the configured one gets the channel's manifest name. Throws
// when neither supplies a URL.
std::pair<std::string, std::optional<std::string>> resolve_update_source(const SharedConfig& config,
                                                                         const std::optional<std::string>& manifest_url,
                                                                         const std::optional<std::string>& token) {
    UpdateSection section = section_or_default(config);
    std::optional<std::string> url = manifest_url ? manifest_url : manifest_url_for_channel(section);
    if (!url) throw Error("no manifest URL supplied and none configured in [update]");
    return {*url, token ? token : section.token};
}

// Each preparatory step has its own try block, so the acknowledgement names the stage that failed.
// Acknowledgements without a node id concern the update as a whole; those with one concern a
// single node.
asio::awaitable<void> cluster_self_update_from_url(UpdateNeeds daemon, std::optional<std::string> manifest_url,
                                                   std::optional<std::string> token, bool refresh_artifacts,
                                                   Requester requester) {
    std::string url;
    std::optional<std::string> tok;
    try {
        std::tie(url, tok) = resolve_update_source(*daemon.config, manifest_url, token);
    } catch (const std::exception& e) {
        publish_update_ack(daemon, requester, std::nullopt, false, e.what());
        co_return;
    }
    std::optional<http::Client> client;
    try {
        client = remote_update::self_update_http_client(tok, url);
    } catch (const std::exception& e) {
        publish_update_ack(daemon, requester, std::nullopt, false,
                           std::string("build http client failed: ") + e.what());
        co_return;
    }
    wire::RemoteUpdateManifest manifest;
    try {
        manifest = co_await fetch_manifest(*client, url);
    } catch (const std::exception& e) {
        publish_update_ack(daemon, requester, std::nullopt, false, std::string("manifest fetch failed: ") + e.what());
        co_return;
    }
    // A behind peer that is not connected cannot be updated now; the client learns how many.
    std::vector<Uuid> targets;
    std::size_t skipped_offline = 0;
    for (const auto& peer : daemon.cluster->peer_versions()) {
        // A peer whose version is unknown is neither updated nor counted as skipped, as nothing
        // shows that it is behind.
        const bool behind = peer.version && !peer.version->empty() &&
                            remote_update::compare_versions(*peer.version, manifest.version) < 0;
        if (!behind) continue;
        if (peer.connected)
            targets.push_back(peer.node_id);
        else
            ++skipped_offline;
    }
    // Strictly older only: a node already on the manifest's version is left alone.
    const bool update_self = remote_update::compare_versions(daemon_version(), manifest.version) < 0;
    const std::string offline = std::to_string(skipped_offline) + " offline node(s) skipped";
    if (targets.empty() && !update_self) {
        publish_update_ack(daemon, requester, std::nullopt, true,
                           "All nodes already on v" + manifest.version + " or newer" +
                               (skipped_offline ? " (" + offline + ")" : std::string()) + ".");
        co_return;
    }
    // With two connected peers and one offline peer behind, and this node behind too, this says
    // "Updating 3 node(s)" and "1 offline node(s) skipped". It goes out before the relays start,
    // so the requester hears at once.
    publish_update_ack(daemon, requester, std::nullopt, true,
                       "Updating " + std::to_string(targets.size() + (update_self ? 1 : 0)) + " node(s) to v" +
                           manifest.version + (skipped_offline ? ", " + offline : std::string()) +
                           ". The cluster finishes this on its own - you can close the app.");
    log::info(log_target::update, "cluster update: starting",
              {{"version", manifest.version},
               {"peers", targets.size()},
               {"update_self", update_self},
               {"skipped_offline", skipped_offline}});
    // The peers update side by side; this node last, since its restart ends the relays.
    auto executor = co_await asio::this_coro::executor;
    // Shared by the relay coroutines, and atomic because they may finish on different threads.
    auto failed = std::make_shared<std::atomic<int>>(0);
    // A scope of its own lets the join below wait for these relays alone and not for the daemon's
    // other tasks.
    TaskScope relays(*daemon.tasks);
    for (const auto& peer : targets) {
        // The lambda captures nothing on purpose: the closure dies at the end of this iteration
        // while its coroutine lives on, so everything it uses is passed by value and kept in the
        // coroutine's frame.
        auto one = [](UpdateNeeds daemon, Uuid peer, std::string url, std::optional<std::string> tok, bool refresh,
                      std::shared_ptr<std::atomic<int>> failed, Requester requester) -> asio::awaitable<void> {
            auto answer = co_await relay_self_update(daemon.cluster, peer, url, tok, refresh);
            log::info(log_target::update, "cluster update: node finished",
                      {{"node", peer.to_string()}, {"ok", answer.ok}, {"msg", answer.message}});
            publish_update_ack(daemon, requester, peer.to_string(), answer.ok, answer.message);
            if (!answer.ok) ++*failed;
        };
        relays.spawn(executor, one(daemon, peer, url, tok, refresh_artifacts, failed, requester),
                     TaskScope::Work::request);
    }
    // Closed once the last relay is in, then joined; the failure count is final only after the
    // join.
    relays.close();
    co_await relays.join();
    // Failed peers are summed up but do not hold back this node's own update.
    if (*failed > 0)
        publish_update_ack(daemon, requester, std::nullopt, false,
                           std::to_string(failed->load()) + " node(s) failed to update to v" + manifest.version +
                               " - see the per-node results.");
    if (!update_self) co_return;
    // Taken before the update begins; a node without an id reports an empty string.
    std::string own = daemon.cluster->own_node_id() ? daemon.cluster->own_node_id()->to_string() : std::string();
    try {
        auto summary = co_await daemon_self_update_from_url(daemon, url, tok, refresh_artifacts);
        // Published right after the call returns, because the restart follows shortly after a
        // successful update.
        publish_update_ack(daemon, requester, own, true, summary);
    } catch (const std::exception& e) {
        publish_update_ack(daemon, requester, own, false, e.what());
    }
}

// Serves one target, which may be this node or a peer. The target is echoed as the client wrote it
// in each acknowledgement, so the client can match the answer to its request.
asio::awaitable<void> relay_self_update_task(UpdateNeeds daemon, std::string target,
                                             std::optional<std::string> manifest_url, std::optional<std::string> token,
                                             bool refresh_artifacts, Requester requester) {
    // A standalone node has no peers to relay to, so a target naming another node is refused
    // before any URL is resolved.
    if (!daemon.cluster->is_clustered() && rpc::names_other_node(*daemon.cluster, daemon.config.get(), target)) {
        publish_update_ack(daemon, requester, target, false, std::string(rpc::kRemoteWhileStandalone));
        co_return;
    }
    std::string url;
    std::optional<std::string> tok;
    try {
        std::tie(url, tok) = resolve_update_source(*daemon.config, manifest_url, token);
    } catch (const std::exception& e) {
        publish_update_ack(daemon, requester, target, false, e.what());
        co_return;
    }
    auto parsed = Uuid::try_parse(target);
    // A standalone node that got past the first check is itself the target, even when the id does
    // not parse. In a cluster the parsed id must equal this node's own; a node without an id never
    // matches, since `parsed` is set at that point.
    if (!daemon.cluster->is_clustered() || (parsed && parsed == daemon.cluster->own_node_id())) {
        try {
            auto summary = co_await daemon_self_update_from_url(daemon, url, tok, refresh_artifacts);
            publish_update_ack(daemon, requester, target, true, summary);
        } catch (const std::exception& e) {
            publish_update_ack(daemon, requester, target, false, e.what());
        }
        co_return;
    }
    // Only reachable in a cluster, where a malformed id cannot name a peer.
    if (!parsed) {
        publish_update_ack(daemon, requester, target, false, "invalid target_node_id format");
        co_return;
    }
    auto answer = co_await relay_self_update(daemon.cluster, *parsed, url, tok, refresh_artifacts);
    publish_update_ack(daemon, requester, target, answer.ok, answer.message);
}

}  // namespace velk::update
