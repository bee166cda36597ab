/*
 * A configured URL on the old host is rewritten, the rewritten host is probed for the channel's
 * manifest, and the new URL is stored only once that fetch succeeds. The probe runs without the
 * config file's lock, so the final step takes the lock and compares the URL again before changing
 * anything.
 */
#include "daemon/update/update_endpoint.hpp"

#include <optional>
#include <string>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/update_requests.hpp"
#include "util/remote_update.hpp"

namespace velk::update {

boost::asio::awaitable<void> migrate_update_endpoint(std::shared_ptr<SharedConfig> config) {
    std::optional<UpdateSection> section = config->get()->update;
    if (!section || !section->manifest_url) co_return;
    const std::string old_url = *section->manifest_url;
    auto migrated = remote_update::rewrite_legacy_update_url(old_url);
    if (!migrated) co_return;
    // The probe needs the full manifest URL of the configured channel, whereas the value stored
    // later is the rewritten base URL.
    UpdateSection probe_section = *section;
    probe_section.manifest_url = migrated;
    auto probe_url = manifest_url_for_channel(probe_section);
    if (!probe_url) co_return;

    std::optional<http::Client> client;
    try {
        client.emplace(remote_update::self_update_http_client(section->token, *probe_url));
    } catch (const std::exception& e) {
        log::warn(log_target::daemon, "could not build client to probe the Pelora update host", {{"error", e}});
        co_return;
    }
    try {
        (void)co_await fetch_manifest(std::move(*client), *probe_url);
    } catch (const std::exception& e) {
        log::info(log_target::daemon, "Pelora update host did not answer; keeping the current update endpoint",
                  {{"error", e}, {"url", *probe_url}});
        co_return;
    }

    // The lock covers the comparison, the change in memory and the save, so another writer that
    // takes it cannot slip in between them.
    auto swap = [config, old_url, to = *migrated] {
        std::lock_guard lock(config->file_mutex());
        // A client or the file watcher changed the URL during the probe: theirs stands.
        auto current = config->get();
        if (!current->update || current->update->manifest_url != old_url) return;
        // Only the URL changes; token, channel and check interval keep their current values.
        auto snapshot = config->update([&](DaemonConfig& c) { c.update->manifest_url = to; });
        try {
            config->save(*snapshot);
        } catch (const std::exception& e) {
            // The save failed, so memory goes back to the old URL and again agrees with the file.
            config->update([&](DaemonConfig& c) {
                if (c.update) c.update->manifest_url = old_url;
            });
            log::warn(log_target::daemon, "could not persist the migrated update endpoint", {{"error", e}});
            return;
        }
        log::info(log_target::daemon, "moved the update endpoint to the Pelora distribution host",
                  {{"from", old_url}, {"to", to}});
    };
    co_await run_blocking(std::move(swap));
}

}  // namespace velk::update
