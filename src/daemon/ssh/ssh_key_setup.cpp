#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_module.hpp"
#include "daemon/ssh/ssh_needs.hpp"
#include "daemon/ssh/ssh_vault_rotation.hpp"
#include "util/hex.hpp"

namespace velk::ssh {

boost::asio::awaitable<void> ensure_ssh_secret_key(std::shared_ptr<SshNeeds> state) {
    auto current = state->config->get();
    if (current->ssh_secret_key && !current->ssh_secret_key->empty()) co_return;

    const std::string key = random_hex_secret(32);
    // The key must be on disk before any secret depends on it.
    auto save = [config = state->config, key]() -> std::string {
        std::lock_guard lock(config->file_mutex());
        auto next = config->update([&](DaemonConfig& c) { c.ssh_secret_key = key; });
        try {
            config->save(*next);
            return {};
        } catch (const std::exception& e) {
            config->update([](DaemonConfig& c) { c.ssh_secret_key = std::string(); });
            return e.what();
        }
    };
    std::string failure = co_await run_blocking(std::move(save));
    if (!failure.empty()) {
        log::error(log_target::ssh, "failed to save generated SSH vault key; SSH secrets cannot be stored",
                   {{"error", failure}});
        co_return;
    }
    log::info(log_target::ssh, "generated a cluster SSH vault key");
    if (!state->database) co_return;
    auto db = state->database;
    auto move = [db, key] {
        try {
            reencrypt_ssh_vault(*db, "", key);
        } catch (const std::exception& e) {
            log::error(log_target::ssh, "failed to move SSH secrets to the generated vault key", {{"error", e.what()}});
        }
    };
    co_await run_blocking(std::move(move));
}

}  // namespace velk::ssh
