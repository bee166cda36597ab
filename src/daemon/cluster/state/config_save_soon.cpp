#include "daemon/cluster/state/config_save_soon.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kLongestRetry = std::chrono::minutes(1);

}  // namespace

asio::awaitable<void> save_config_soon(std::shared_ptr<SharedConfig> config, std::shared_ptr<SaveSlot> slot,
                                       std::chrono::milliseconds first_retry) {
    if (!slot->begin()) co_return;
    std::chrono::milliseconds retry = first_retry;
    int refused = 0;
    for (;;) {
        slot->writing();
        auto job = [config]() -> std::string {
            std::lock_guard lock(config->file_mutex());
            try {
                config->save(*config->get());
            } catch (const std::exception& e) {
                return e.what();
            }
            return {};
        };
        const std::string error = co_await run_blocking(std::move(job));
        if (!error.empty()) {
            if (refused++ == 0)
                log::warn(log_target::cluster_bridge, "failed to persist peer identities - retrying",
                          {{"error", error}});
            else
                log::debug(log_target::cluster_bridge, "failed to persist peer identities", {{"error", error}});
            // The daemon may stop meanwhile: the wait does not keep its parts.
            std::weak_ptr<SharedConfig> weak_config = config;
            std::weak_ptr<SaveSlot> weak_slot = slot;
            config.reset();
            slot.reset();
            asio::steady_timer timer(co_await asio::this_coro::executor, retry);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            config = weak_config.lock();
            slot = weak_slot.lock();
            if (!config || !slot) co_return;
            retry = std::min(retry * 2, kLongestRetry);
            continue;
        }
        if (refused > 0)
            log::info(log_target::cluster_bridge, "peer identities persisted after refused writes",
                      {{"refused", refused}});
        if (slot->end()) co_return;
        refused = 0;
        retry = first_retry;
    }
}

}  // namespace velk::cluster
