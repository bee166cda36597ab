#include "daemon/update/remote_update_check.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/periodic.hpp"
#include "daemon/update/manifest.hpp"
#include "daemon/update/update_channels.hpp"
#include "daemon/update/update_requests.hpp"
#include "util/remote_update.hpp"

namespace velk::update {

namespace {

constexpr auto kFirstCheck = std::chrono::seconds(30);
constexpr const char* kDaemonVersion = VELK_VERSION;

}  // namespace

std::chrono::seconds update_check_wait(const UpdateSection& settings) {
    return std::chrono::seconds(settings.interval_secs >= 61 ? settings.interval_secs : 60);
}

boost::asio::awaitable<void> remote_update_auto_check_loop(UpdateNeeds daemon) {
    co_await delay(kFirstCheck);
    while (true) {
        auto config = daemon.config->get();
        const UpdateSection settings = config->update.value_or(UpdateSection{});
        config.reset();
        const auto wait = update_check_wait(settings);
        auto url = settings.auto_check ? manifest_url_for_channel(settings) : std::nullopt;
        if (url) {
            try {
                auto head = co_await fetch_manifest(remote_update::self_update_http_client(settings.token, *url), *url);
                if (remote_update::compare_versions(head.version, kDaemonVersion) > 0) {
                    daemon.channels->remote_update_available_tx.send(
                        UpdateAnnouncement{.manifest_url = *url,
                                           .manifest_version = head.version,
                                           .daemon_version = kDaemonVersion,
                                           .manifest_build_date = head.build_date});
                }
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) throw;
                log::warn(log_target::daemon, "remote-update auto-check failed", {{"error", e.what()}, {"url", *url}});
            } catch (const std::exception& e) {
                log::warn(log_target::daemon, "remote-update auto-check failed", {{"error", e.what()}, {"url", *url}});
            }
        }
        co_await delay(wait);
    }
}

}  // namespace velk::update
