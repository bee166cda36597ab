#include "daemon/update/daemon_binary_update.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>

#include "daemon/core/handoff.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/service/daemon_restart.hpp"
#include "daemon/update/exe_replace.hpp"
#include "platform/executable_file.hpp"
#include "platform/process.hpp"
#include "util/error.hpp"
#include "util/remote_update.hpp"
#include "util/sha256.hpp"

namespace velk::update {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {
constexpr auto kRestartDelay = std::chrono::seconds(2);
}  // namespace

std::string apply_daemon_update(const std::string& platform, std::string_view binary) {
    // Bytes for another machine would only fail to start after the swap.
    if (platform != remote_update::current_platform()) {
        throw Error("refusing a daemon executable for platform " + platform + " on " +
                    remote_update::current_platform().value_or("an unknown platform"));
    }
    const std::string new_hash = sha256_hex(binary);
    auto exe = platform::current_exe_path();
    if (!exe) throw Error("cannot determine the running executable");
    if (std::ifstream in(*exe, std::ios::binary); in) {
        std::string current((std::istreambuf_iterator<char>(in)), {});
        if (sha256_hex(current) == new_hash) {
            log::info(log_target::update, "apply_daemon_update: binary is identical, skipping", {{"sha256", new_hash}});
            return "already up to date (sha256: " + new_hash + ")";
        }
    } else {
        log::warn(log_target::update, "apply_daemon_update: could not read current exe for hash check",
                  {{"error", "unreadable"}});
    }
    const fs::path staged = staged_exe_path(*exe);
    try {
        write_staged_executable(staged, binary);
        if (!platform::is_native_executable(staged))
            throw Error("the received file is not an executable for this machine");
        log::info(log_target::update, "daemon binary updated - restarting", {{"platform", platform}, {"path", *exe}});
        replace_executable(*exe, staged);
    } catch (...) {
        std::error_code ec;
        fs::remove(staged, ec);
        throw;
    }
    sweep_stale_daemon_binaries(binary, *exe);
    return "daemon updated (platform: " + platform + ") - restarting";
}

asio::awaitable<void> apply_local_daemon_update(std::shared_ptr<StopRequests> stop, std::string platform,
                                                std::string binary) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
    log::info(log_target::update, "update_node_daemon: applying binary now", {{"platform", platform}});
    auto apply = [platform, binary = std::move(binary)]() -> std::pair<bool, std::string> {
        try {
            return {true, apply_daemon_update(platform, binary)};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    const auto [ok, message] = co_await run_blocking(std::move(apply));
    if (!ok) {
        log::error(log_target::update, "self-update failed", {{"error", message}});
        co_return;
    }
    log::info(log_target::update, "update_node_daemon: binary replaced - scheduling restart", {{"msg", message}});
    stop->mark_for_update();
    service::schedule_daemon_restart(*stop);
}

asio::awaitable<void> daemon_update_task(std::shared_ptr<StopRequests> stop, std::string platform, std::string binary,
                                         std::function<asio::awaitable<void>(bool, std::string)> answer) {
    auto apply = [platform, binary = std::move(binary)]() -> std::pair<bool, std::string> {
        try {
            return {true, apply_daemon_update(platform, binary)};
        } catch (const std::exception& e) {
            return {false, e.what()};
        }
    };
    auto result = co_await run_blocking(std::move(apply));
    const bool ok = result.first;
    const std::string message = result.second;
    log::info(log_target::update, "daemon update result", {{"ok", ok}, {"msg", message}});
    co_await answer(ok, message);
    if (!ok) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
    co_await timer.async_wait(asio::use_awaitable);
    stop->mark_for_update();
    service::schedule_daemon_restart(*stop);
}

}  // namespace velk::update
