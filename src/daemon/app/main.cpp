#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/crypto.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "daemon/app/command_line.hpp"
#include "daemon/app/hangup_reload.hpp"
#include "daemon/app/run_daemon.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/installation_trust.hpp"
#include "daemon/core/env_alias.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/logging.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/migration/migrate_layout_command.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "platform/handed_listeners.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "platform/spawn.hpp"
#include "util/error.hpp"
#include "util/version.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Answers what the command line asks without running the daemon; nothing when it should run.
std::optional<int> answer_command_line(int argc, char** argv) {
    using Action = velk::CommandLine::Action;
    const auto line = velk::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case Action::version:
            std::printf("velkd %s\n", std::string(velk::daemon_version()).c_str());
            std::fflush(stdout);
            return 0;
        case Action::help:
            std::fputs(velk::usage_text().c_str(), stdout);
            std::fflush(stdout);
            return 0;
        case Action::refuse:
            std::fprintf(stderr, "velkd: %s\n%s", line.refusal.c_str(), velk::usage_text().c_str());
            return velk::kUsageExitStatus;
        case Action::run:
        case Action::migrate_layout: return std::nullopt;
    }
    return std::nullopt;
}

template <typename Fn>
auto optional_of(Fn&& fn) -> std::optional<decltype(fn())> {
    try {
        return fn();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

velk::log::LogSetup console_log_setup() {
    velk::log::LogSetup setup;
    setup.is_service = false;
    setup.data_dir = optional_of([] { return velk::ensure_data_dir(); });
    setup.config_dir = optional_of([] { return velk::config_dir(); });
    setup.filter_text = velk::log_filter_text(optional_of([] { return velk::config_path(); }));
    return setup;
}

// Threads of the main runtime, the process's own among them. Little runs there: client
// connections have loops of their own and blocking calls the pool; the rest (the modules'
// loops, the listener) takes one thread, as a terminal multiplexer's one loop does, and each of
// its wake-ups at rest then wakes no second thread.
constexpr unsigned kMainThreads = 1;

// What the daemon's run ended with, for the process's own thread once the runtime is down.
struct RunEnd {
    bool ended = false;
    std::exception_ptr failure;
};

// The run, then the runtime it ran on stopped: the process's own thread runs that runtime too.
asio::awaitable<void> run_then_stop(asio::io_context* runtime, std::shared_ptr<std::atomic<bool>> restart_requested,
                                    std::shared_ptr<RunEnd> end) {
    try {
        co_await velk::run_daemon(std::move(restart_requested));
    } catch (...) {
        end->failure = std::current_exception();
    }
    end->ended = true;
    velk::stop_single_threaded_runtimes();
    runtime->stop();
}

// Runs the daemon on the main runtime and returns once that runtime is down.
void run_console() {
    // Taken now: after a self-update has renamed the new executable over this one, the running
    // image no longer has a name, and the restart must start the file that now holds it.
    const auto exe_at_start = velk::platform::current_exe_path();
    // Before the first worker: a thread takes its creator's nice value, and raising threads that
    // are still starting others misses the ones started meanwhile.
    velk::raise_daemon_priority();
    asio::io_context main_runtime;
    auto restart_requested = std::make_shared<std::atomic<bool>>(false);
    auto end = std::make_shared<RunEnd>();
    // Its result is `end`: the runtime is stopped before the spawn's own completion would run.
    auto spawned = asio::co_spawn(main_runtime, run_then_stop(&main_runtime, restart_requested, end), asio::use_future);
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < kMainThreads; ++i)
        workers.emplace_back([&] {
            ::pthread_setname_np(::pthread_self(), "velk-main");
            main_runtime.run();
        });
    main_runtime.run();
    for (auto& t : workers) t.join();
    // Blocking jobs still running must not complete onto the runtime once it is destroyed.
    velk::close_blocking_results();
    std::exception_ptr failure = end->failure;
    if (!end->ended)
        failure = std::make_exception_ptr(velk::Error("the main runtime stopped before the daemon's run ended"));

    if (!restart_requested->load()) {
        if (failure) std::rethrow_exception(failure);
        return;
    }
    if (velk::platform::started_by_service_manager()) {
        // The unit's manager owns the process: it restarts the unit, so no copy of ours is left
        // outside it. A refusal ends this run as failed, which the unit's Restart= answers.
        const std::string service = velk::platform::service_name();
        velk::log::info(velk::log_target::daemon, "restart requested; scheduling service restart via systemctl",
                        {{"service_name", service}});
        try {
            velk::platform::schedule_service_restart(service);
        } catch (const std::exception& e) {
            velk::log::error(velk::log_target::daemon, "schedule_service_restart: failed",
                             {{"error", e}, {"service_name", service}});
            throw velk::Error(std::string("service restart failed: ") + e.what());
        }
        return;
    }
    velk::log::info(velk::log_target::daemon, "restart requested — spawning new daemon process");
    const auto& exe = exe_at_start;
    if (!exe) throw velk::Error("cannot determine the path of the running executable");
    // The replacement keeps this installation's configuration.
    std::vector<std::string> args;
    if (auto config = velk::config_arg()) args = {"--config", config->string()};
    try {
        // With the peer listener, whose port is then never free for another account meanwhile.
        velk::platform::spawn_detached(*exe, args, velk::platform::listeners_for_replacement(), true);
    } catch (const std::exception& e) {
        velk::log::error(velk::log_target::daemon, "failed to spawn new daemon process after restart request",
                         {{"error", e}});
        throw velk::Error(std::string("restart spawn failed: ") + e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A thread of the blocking pool may still be inside OpenSSL when the process exits (loading
    // the system's trust store for a peer dial begun just before a stop): OpenSSL's clean-up at
    // exit would free the locks it holds under it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    try {
        velk::alias_env_prefixes();
        if (auto status = answer_command_line(argc, argv)) return *status;
        velk::ignore_hangup_until_handled();
        // A write to an output whose reader has gone (a replacement keeps its predecessor's) fails
        // as a write; it does not end the daemon.
        ::signal(SIGPIPE, SIG_IGN);
        velk::platform::detect_service_manager();
        velk::platform::take_handed_listeners();
        if (velk::migration::migrate_layout_command(std::vector<std::string>(argv + 1, argv + argc))) return 0;
        if (velk::platform::try_start_service_dispatcher() == velk::platform::ServiceDispatch::ran_as_service) {
            return 0;
        }
        // Before anything reads or writes the installation: another account's would be given root's rights.
        velk::refuse_others_installation();
        // Before logging opens its file in the data directory: that may be half moved.
        velk::migration::refuse_half_migrated_layout(velk::config_arg());
        velk::log::install_spdlog_bridge();
        velk::log::init_logging(console_log_setup());
        if (velk::platform::started_by_service_manager()) {
            velk::log::info(velk::log_target::daemon, "daemon running as systemd service",
                            {{"service_name", velk::platform::service_name()}});
        }
        run_console();
        velk::log::flush_logging();
        return 0;
    } catch (const std::exception& e) {
        velk::log::write_fatal_error(e.what());
        return 1;
    }
}
