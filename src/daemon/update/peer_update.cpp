#include "daemon/update/peer_update.hpp"

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/update_requests.hpp"

namespace velk::update {

boost::asio::awaitable<SelfUpdateOutcome> run_peer_self_update(std::shared_ptr<DaemonContext> state,
                                                               std::string manifest_url,
                                                               std::optional<std::string> token,
                                                               bool refresh_artifacts) {
    log::info(log_target::update, "received SelfUpdateFromUrl - forwarding to daemon");
    SelfUpdateOutcome outcome;
    try {
        outcome.message = co_await daemon_self_update_from_url(state, manifest_url, token, refresh_artifacts);
        outcome.ok = true;
    } catch (const std::exception& e) {
        outcome.message = e.what();
    }
    log::info(log_target::update, "cluster bridge: replying SelfUpdateFromUrlAck");
    co_return outcome;
}

void apply_synced_update_settings(DaemonContext& state, const wire::RemoteUpdateSettings& settings) {
    std::lock_guard lock(state.config->file_mutex());
    state.config->update_and_save([&](DaemonConfig& c) { c.update = update_section_from_settings(settings); });
}

}  // namespace velk::update
