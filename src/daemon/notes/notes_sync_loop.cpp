#include "daemon/notes/notes_sync_loop.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/debounce.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/notes/notes_runtime.hpp"
#include "daemon/notes/notes_settings.hpp"
#include "daemon/notes/notes_sync.hpp"
#include "daemon/notes/notes_vault.hpp"
#include "platform/file_watcher.hpp"
#include "util/error.hpp"

namespace velk::notes {

namespace asio = boost::asio;

namespace {

constexpr auto kIdleWait = std::chrono::seconds(300);
constexpr auto kStartDelay = std::chrono::seconds(20);
constexpr auto kQuietPeriod = std::chrono::milliseconds(300);
constexpr auto kBuildRetry = std::chrono::seconds(30);
// How often the vault watcher looks at the settings again; sooner while notes are on and the
// vault is not watched yet, so a vault the notes code has just made is soon followed.
constexpr auto kSettingsLook = std::chrono::seconds(30);
constexpr auto kUnwatchedLook = std::chrono::seconds(2);

bool is_ignored_dir(std::string_view name) {
    static constexpr std::string_view names[] = {".git",        "dist",         "venv",         ".next",  "build",
                                                 ".venv",       "target",       "vendor",       ".cargo", ".gradle",
                                                 "__pycache__", "node_modules", ".docker-cache"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// A change worth a resync: not a temporary file, nothing under an ignored folder, and nothing
// hidden (the sync's own manifest lives there and is rewritten by every pass).
bool relevant(const fs::path& root, const fs::path& path) {
    if (path.extension() == ".tmp") return false;
    for (const auto& part : path.lexically_relative(root)) {
        auto name = part.string();
        if (is_ignored_dir(name) || name.starts_with(".")) return false;
    }
    return true;
}

// The stop cancels the loop: a pass it cuts short is no failure of the bucket's. An aborted
// operation the loop was not cancelled for still is one.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

void log_stopped() { log::debug(log_target::notes_sync, "notes: sync pass ended by the stop"); }

}  // namespace

asio::awaitable<void> notes_sync_loop(NotesNeeds state, std::shared_ptr<NotesRuntime> runtime) {
    {
        asio::steady_timer delay(co_await asio::this_coro::executor, kStartDelay);
        boost::system::error_code ec;
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    while (!runtime->stopping) {
        auto section = state.config->get()->notes;
        std::chrono::steady_clock::duration wait = kIdleWait;
        if (sync_configured(section)) {
            auto turn = co_await runtime->sync_turn();
            bool changed = false;
            // A failure is looked at outside its handler: a handler may not co_await.
            std::optional<std::string> failed;
            auto push = [s = *section]() { return notes_push(s); };
            try {
                auto pushed = co_await run_blocking(std::move(push));
                if (pushed != 0) {
                    log::info(log_target::notes_sync, "notes: pushed changes to S3", {{"pushed", pushed}});
                    changed = true;
                }
            } catch (const std::exception& e) {
                failed = outer_message(e);
            }
            if (failed) {
                if (cancelled(co_await asio::this_coro::cancellation_state)) {
                    log_stopped();
                    co_return;
                }
                log::warn(log_target::notes_sync, "notes: S3 push failed", {{"error", *failed}});
                failed.reset();
            }
            auto pull = [s = *section]() { return notes_pull(s); };
            try {
                auto pulled = co_await run_blocking(std::move(pull));
                if (pulled > 0) {
                    log::info(log_target::notes_sync, "notes: pulled changes from S3", {{"changed", pulled}});
                    changed = true;
                }
            } catch (const std::exception& e) {
                failed = outer_message(e);
            }
            if (failed) {
                if (cancelled(co_await asio::this_coro::cancellation_state)) {
                    log_stopped();
                    co_return;
                }
                log::warn(log_target::notes_sync, "notes: S3 pull failed", {{"error", *failed}});
            }
            runtime->record_last_sync_now();
            turn.reset();
            if (changed) state.channels->notes_changed_tx.send(Signal{});
            wait = std::chrono::seconds(std::max(section->sync_interval_secs, kMinSyncIntervalSecs));
        }
        if (runtime->stopping) break;
        if (co_await runtime->wait_resync(wait))
            log::debug(log_target::notes_sync, "notes: resync notify - pulling now");
    }
}

asio::awaitable<void> vault_watch_loop(NotesNeeds state, std::shared_ptr<NotesRuntime> runtime) {
    auto executor = co_await asio::this_coro::executor;
    std::optional<fs::path> watched;
    std::shared_ptr<platform::FileWatcher> watcher;
    // Clients hear of a settled burst of changes; a synced vault also sends them to the bucket.
    auto debounce = std::make_shared<Debounce>(executor, kQuietPeriod, [state, runtime] {
        state.channels->notes_changed_tx.send(Signal{});
        if (sync_configured(state.config->get()->notes)) runtime->raise_resync();
    });
    // A build that failed is tried again after a while, not at every look.
    std::chrono::steady_clock::time_point retry_at{};
    while (!runtime->stopping) {
        // Watched while notes are enabled, whether or not a bucket is set.
        auto section = state.config->get()->notes;
        std::optional<fs::path> dir;
        if (section && section->enabled) dir = notes_vault_dir(*section);
        if (dir != watched) {
            watcher.reset();
            watched.reset();
        }
        if (dir && !watcher && std::chrono::steady_clock::now() >= retry_at) {
            // A vault that does not exist yet is watched once the notes code has made it.
            auto build = [d = *dir, debounce]() -> std::shared_ptr<platform::FileWatcher> {
                std::error_code ec;
                if (!fs::is_directory(d, ec)) return nullptr;
                auto root = fs::canonical(d, ec);
                if (ec) throw Error("vault unavailable: " + ec.message());
                auto w = platform::make_file_watcher(
                    [root, debounce](const platform::FileEvent& ev) {
                        for (const auto& p : ev.paths)
                            if (relevant(root, p)) {
                                debounce->notify();
                                return;
                            }
                    },
                    [](const std::string& error) {
                        log::debug(log_target::notes_sync, "notes vault watcher error", {{"error", error}});
                    });
                w->watch(root, true);
                return std::shared_ptr<platform::FileWatcher>(std::move(w));
            };
            try {
                watcher = co_await run_blocking(std::move(build));
                if (watcher) watched = dir;
            } catch (const std::exception& e) {
                log::warn(log_target::notes_sync, "notes: vault watcher build failed",
                          {{"dir", dir->string()}, {"error", outer_message(e)}});
                retry_at = std::chrono::steady_clock::now() + kBuildRetry;
            }
        }
        co_await runtime->wait_look(dir && !watcher ? kUnwatchedLook : kSettingsLook);
    }
    watcher.reset();
    debounce->stop();
}

}  // namespace velk::notes
