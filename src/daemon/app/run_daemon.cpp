#include "daemon/app/run_daemon.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include <fstream>
#include <future>
#include <sstream>

#include "daemon/agents/agents_module.hpp"
#include "daemon/agents/openrouter/openrouter_agent.hpp"
#include "daemon/agents/output_watchers.hpp"
#include "daemon/app/config_hot_reload.hpp"
#include "daemon/app/daemon_modules.hpp"
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/exe_info.hpp"
#include "daemon/app/hangup_reload.hpp"
#include "daemon/app/instance_lock.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/app/private_data_dir.hpp"
#include "daemon/app/runas_refresh.hpp"
#include "daemon/app/service_watchdog.hpp"
#include "daemon/app/shutdown.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/config_watcher.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/database.hpp"
#include "daemon/discovery/tailscale_status.hpp"
#include "daemon/host/local_addrs.hpp"
#include "daemon/migration/rollback_backup.hpp"
#include "daemon/net/http_server.hpp"
#include "daemon/net/listener.hpp"
#include "daemon/net/pre_auth_budget.hpp"
#include "daemon/net/router.hpp"
#include "daemon/notifications/agent_idle_monitor.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/connection_shutdown.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/liveness.hpp"
#include "daemon/sessions/previous_run.hpp"
#include "daemon/sessions/session_env.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/teams/team_hooks.hpp"
#include "daemon/teams/teams_module.hpp"
#include "daemon/tunnel_link/tunnel_identity.hpp"
#include "platform/handed_listeners.hpp"
#include "platform/open_files.hpp"
#include "platform/priority.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"
#include "util/certificate_fingerprint.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velk::awaitable_operators;

namespace {

constexpr auto kTlsGrace = std::chrono::seconds(50);

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "reading " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<std::string> hash_executable(const fs::path& cache) {
    try {
        return current_exe_sha256(cache);
    } catch (const std::exception& e) {
        log::warn(log_target::daemon, "failed to hash the daemon executable", {{"error", e.what()}});
        return std::nullopt;
    }
}

// The executable read and hashed beside serving, for a run whose cache did not know it; the run
// ends after it (`finished`), so that its completion finds a live runtime.
void hash_beside_serving(const asio::any_io_executor& executor, std::shared_ptr<rpc::DaemonState> state, fs::path cache,
                         std::shared_ptr<std::promise<void>> finished) {
    auto digest = [](std::shared_ptr<rpc::DaemonState> state, fs::path cache,
                     std::shared_ptr<std::promise<void>> finished) -> asio::awaitable<void> {
        struct Finished {
            std::shared_ptr<std::promise<void>> p;
            ~Finished() { p->set_value(); }
        } done{finished};
        if (auto hold = test_hooks::exe_digest_waits_for_file()) {
            const auto here = co_await asio::this_coro::executor;
            asio::steady_timer poll(here);
            while (!fs::exists(*hold)) {
                if (state->draining->load()) co_return;
                poll.expires_after(std::chrono::milliseconds(20));
                co_await poll.async_wait(asio::use_awaitable);
            }
        }
        auto hashing = run_blocking([cache] { return hash_executable(cache); });
        auto hash = co_await std::move(hashing);
        state->executable->daemon_hash.set(std::move(hash));
    };
    // Not started (the daemon is stopping already): nothing is waited for.
    auto& tasks = *state->tasks;
    if (!tasks.spawn(executor, digest(std::move(state), std::move(cache), finished), TaskScope::Work::request))
        finished->set_value();
}

// Process-wide set-up and tidying of our own executable's leftovers. (OpenSSL 3 needs no
// provider installed by hand.) Gives the open-file limit reached.
platform::OpenFileLimit prepare_process() {
    const auto open_files = platform::raise_open_file_limit();
    if (open_files.error != 0)
        log::warn(log_target::daemon, "could not raise the open file limit",
                  {{"limit", open_files.now},
                   {"error", std::error_code(open_files.error, std::generic_category()).message()}});
    else if (open_files.now != open_files.before)
        log::info(log_target::daemon, "raised the open file limit",
                  {{"from", open_files.before}, {"to", open_files.now}});
    refresh_runas_helper(embedded_runas_image(), platform::current_exe_path());
    if (auto exe = platform::current_exe_path()) {
        remove_stale_binary_backup(*exe);
        sweep_stale_daemon_copies(*exe, stale_copy_candidates());
    }
    return open_files;
}

DaemonConfig load_checked_config(ConfigFileRecords& records) {
    DaemonConfig config = load_config(records);
    if (!config.token) throw Error("auth token missing after config load - check config file");
    // An empty token would let anyone in with an empty one (or one of blanks, with those).
    if (is_blank(*config.token))
        throw Error("`token` in config.toml is empty - set a token or remove the key to generate one");
    return config;
}

// What start-up finds at once: the database, the machine's addresses, the executable's digest.
struct FoundAtStart {
    std::shared_ptr<db::Database> database;
    std::vector<std::string> local_addresses;
    std::optional<std::string> exe_hash;
    // What the session table held before start-up cleared it, for the teams and the cluster.
    sessions::PreviousRunSessions previous_run;
};

// The machine's addresses (asking Tailscale starts a program) are found while the database
// opens, and the executable's digest is looked up in its cache. Without it the file is read
// once the daemon serves: a hello or status that carries the digest waits for it instead.
asio::awaitable<FoundAtStart> open_and_look_around(fs::path db_path, bool tls_on, fs::path digest_cache) {
    log::info(log_target::daemon, "opening session database", {{"path", db_path}});
    auto open_db = [db_path] { return db::open_database(db_path); };
    auto tailscale = []() -> asio::awaitable<std::optional<std::string>> {
        auto status = co_await discovery::tailscale_status();
        if (!status.document) co_return std::nullopt;
        co_return status.text;
    };
    auto opening = run_blocking(std::move(open_db));
    auto detecting = host::detect_local_addresses(tls_on, tailscale);
    auto cached_digest = run_blocking([digest_cache] { return cached_exe_sha256(digest_cache); });
    // The TLS library reads its configuration and loads its providers at its first use: done
    // here, beside the open, the modules' first digest does not wait for it.
    auto crypto = run_blocking([] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr); });
    try {
        auto [database, local_addresses, exe_hash] =
            co_await (std::move(crypto) && std::move(opening) && std::move(detecting) && std::move(cached_digest));
        co_return FoundAtStart{std::move(database), std::move(local_addresses), std::move(exe_hash), {}};
    } catch (const asio::multiple_exceptions& e) {
        // One failed and the others, cancelled for it, ended aborted: its failure is the start's.
        std::rethrow_exception(e.first_exception());
    }
}

// Sessions call back to the daemon at `endpoint`: with which token, and with which environment.
// The sessions of the previous run are cleared from the database and kept in `found`.
std::shared_ptr<sessions::SessionManager> start_session_manager(const asio::any_io_executor& executor,
                                                                const DaemonConfig& config, FoundAtStart& found,
                                                                const std::string& endpoint,
                                                                const std::shared_ptr<DaemonMemory>& memory) {
    const auto& database = found.database;
    auto session_env = sessions::build_session_env(config, endpoint, sessions::process_env("OPENROUTER_API_KEY"));
    auto session_options = teams::team_session_options(database);
    session_options.watch_executor = [](const Uuid& id) { return session_watch_executor(std::hash<Uuid>{}(id)); };
    session_options.spawn_watchers = agents::agent_output_watchers();
    session_options.spawn_watchers.push_back(notifications::watch_agent_idle);
    session_options.backend_starters = agents::agent_program_starters();
    session_options.backend_starters[wire::AgentProvider::OpenRouter] = agents::openrouter::start_openrouter_backend;
    session_options.viewer_slack = memory->viewers();
    session_options.snapshots =
        std::make_shared<sessions::HistorySnapshots>(memory->builds(), sessions::kHistoryBuildsAtOnce);
    auto session_manager = sessions::SessionManager::create(
        executor, sessions::session_manager_settings(config, database, std::move(session_env)),
        std::move(session_options));
    found.previous_run = sessions::clear_previous_run_sessions(*database);
    return session_manager;
}

// Where clients connect, with the TLS identity it speaks when one is configured.
struct ClientListener {
    std::shared_ptr<net::TlsIdentity> tls;
    asio::ip::tcp::acceptor acceptor;
};

asio::awaitable<ClientListener> listen_for_clients(asio::any_io_executor executor, DaemonConfig config,
                                                   asio::ip::tcp::endpoint addr, std::string addr_text) {
    ClientListener listener{nullptr, asio::ip::tcp::acceptor(executor)};
    if (config.tls_cert && config.tls_key) {
        std::string sha256;
        auto load = [cert = *config.tls_cert, key = *config.tls_key, &sha256] {
            return with_context("failed to load TLS certificate/key", [&] {
                const std::string pem = read_text_file(cert);
                sha256 = pem_certificate_sha256(pem).value_or("");
                return net::TlsIdentity::from_pem(pem, read_text_file(key));
            });
        };
        listener.tls = co_await run_blocking(std::move(load));
        listener.acceptor = net::bind_once(executor, addr);
        // Said once it listens: a line before a bind that fails would tell of a port never served.
        // The fingerprint is what an adopter's operator confirms.
        log::info(log_target::lifecycle, "TLS enabled - listening on wss://",
                  {{"addr", addr_text}, {"cert", *config.tls_cert}, {"sha256", fingerprint_text(sha256)}});
    } else {
        listener.acceptor = co_await net::bind_with_retries(addr, addr_text);
        net::enable_listener_keepalive(listener.acceptor);
        log::info(log_target::lifecycle, "listening on ws://", {{"addr", addr_text}});
    }
    co_return listener;
}

std::shared_ptr<rpc::DaemonState> make_daemon_state(const DaemonConfig& config,
                                                    std::shared_ptr<ConfigFileRecords> file_records,
                                                    std::shared_ptr<std::atomic<bool>> restart_requested,
                                                    const std::string& endpoint,
                                                    std::shared_ptr<sessions::SessionManager> session_manager,
                                                    FoundAtStart& found, std::shared_ptr<DaemonMemory> memory) {
    auto state = std::make_shared<rpc::DaemonState>(config, std::move(file_records), std::move(restart_requested),
                                                    std::move(memory));
    make_domain_parts(*state);
    state->executable->build_date = build_date_text();
    state->agent_reach.daemon_endpoint = endpoint;
    state->session_manager = std::move(session_manager);
    state->database = found.database;
    state->parts->previous_run = std::make_shared<sessions::PreviousRun>(std::move(found.previous_run));
    state->parts->local_addresses->replace(std::move(found.local_addresses));
    if (found.exe_hash) state->executable->daemon_hash.set(std::move(found.exe_hash));
    if (auto identity = tunnel_link::resolve_tunnel_identity(config, true))
        state->parts->tunnel_identity->set({identity->endpoint_id, identity->relay_url});
    return state;
}

// The control-plane and input runtimes of the run. They stop and are retired, never destroyed: a
// blocking job started from them (a notes transfer) may still complete onto their contexts, and
// the state may hold what was built on them (the cluster node's channels) past the run. A start
// that fails unwinds past them before the state, so the destructor retires them too.
class DaemonRuntimes {
public:
    explicit DaemonRuntimes(rpc::DaemonState& state) : state_(state) {
        // Its threads start with the cluster node, the only thing that runs there.
        with_context("failed to create control-plane runtime",
                     [&] { control_plane_ = std::make_unique<Runtime>("velk-ctrl", 1, Runtime::Start::at_first_use); });
        // Its threads start with the first client connection that hands work to it.
        with_context("failed to create input runtime",
                     [&] { input_ = std::make_unique<Runtime>("velk-io", 4, Runtime::Start::at_first_use); });
        state_.io_runtime = input_.get();
        state_.control_runtime = control_plane_.get();
        state_.parts->io_runtime = state_.io_runtime;
    }
    DaemonRuntimes(const DaemonRuntimes&) = delete;
    DaemonRuntimes& operator=(const DaemonRuntimes&) = delete;
    ~DaemonRuntimes() { retire(); }

    Runtime& control_plane() { return *control_plane_; }
    Runtime& input() { return *input_; }

    void retire() {
        if (!control_plane_) return;
        control_plane_->shutdown();
        input_->shutdown();
        state_.io_runtime = nullptr;
        state_.control_runtime = nullptr;
        state_.parts->io_runtime = nullptr;
        remake_module_needs(state_);
        keep_for_the_process(std::move(control_plane_));
        keep_for_the_process(std::move(input_));
    }

private:
    rpc::DaemonState& state_;
    std::unique_ptr<Runtime> control_plane_;
    std::unique_ptr<Runtime> input_;
};

// The server of the clients' connections, with as many waiting for their login as the open-file
// limit allows; a drain for an update's hand-over shuts it down.
std::shared_ptr<net::HttpServer> make_client_server(const asio::any_io_executor& executor,
                                                    std::shared_ptr<net::Router> router,
                                                    std::shared_ptr<net::TlsIdentity> tls, std::uint64_t open_files,
                                                    std::shared_ptr<rpc::DaemonState> state,
                                                    std::uint64_t drain_timeout) {
    const bool is_tls = tls != nullptr;
    auto server = std::make_shared<net::HttpServer>(executor, std::move(router), std::move(tls));
    server->set_connection_executors(next_connection_executor);
    make_single_threaded_loops();  // their descriptors are held before the first session's room is reckoned
    const auto pre_auth = net::pre_auth_limits_for(open_files);
    server->set_pre_auth_limits(pre_auth.per_address, pre_auth.total);
    auto drain = [](std::shared_ptr<rpc::DaemonState> state, std::shared_ptr<net::HttpServer> server,
                    std::uint64_t timeout, bool is_tls) -> asio::awaitable<void> {
        co_await drain_for_update_handoff(state, timeout);
        server->shutdown(is_tls ? std::optional<std::chrono::milliseconds>(kTlsGrace) : std::nullopt);
    };
    auto& tasks = *state->tasks;
    tasks.spawn(executor, drain(std::move(state), server, drain_timeout, is_tls));
    return server;
}

// Every module starts and restores its domain before any serves.
asio::awaitable<void> start_modules(Lasting<std::vector<std::unique_ptr<DaemonModule>>> modules) {
    for (auto& module : *modules) co_await module->start();
    for (auto& module : *modules) module->begin_serving();
}

// In reverse order of their start, each ended before the next stops.
asio::awaitable<void> stop_modules(Lasting<std::vector<std::unique_ptr<DaemonModule>>> modules) {
    for (auto it = modules->rbegin(); it != modules->rend(); ++it) {
        (*it)->stop();
        co_await (*it)->wait_stopped();
    }
}

}  // namespace

void raise_daemon_priority() {
    if (auto ec = platform::raise_own_priority()) {
        log::warn(log_target::daemon, "could not raise CPU priority - continuing with default",
                  {{"error", ec.message()}});
    } else {
        log::info(log_target::daemon, "raised CPU priority (nice " + std::to_string(platform::kDaemonNice) + ")");
    }
}

namespace {

asio::ip::tcp::endpoint listen_address(const DaemonConfig& config, const std::string& addr_text) {
    try {
        return net::parse_listen_addr(addr_text);
    } catch (const Error& e) {
        throw Error::with_context("invalid listen address " + addr_text + " (`bind` = \"" + config.bind +
                                      "\", `port` = " + std::to_string(config.port) + " in " + config_path().string() +
                                      ")",
                                  Error(e.chain().back()));
    }
}

// Client connections left the server at their upgrade: they end here, and then what the daemon
// itself left running. Whether all of it ended.
asio::awaitable<bool> end_connections_and_tasks(std::shared_ptr<rpc::DaemonState> state,
                                                std::shared_ptr<net::HttpServer> server) {
    // A client told of a restart dials again; one told the daemon went away need not.
    const bool restarting = state->stop->restart_requested() || state->stop->handoff().requested();
    co_await rpc::end_client_connections(*rpc::client_endpoint(*state).clients, std::chrono::seconds(10),
                                         restarting ? rpc::kCloseServiceRestart : rpc::kCloseGoingAway);
    const bool connections_ended = co_await server->join_connections(std::chrono::seconds(5));
    if (!connections_ended) log::warn(log_target::daemon, "client connections still running at shutdown");
    const bool tasks_ended = co_await end_daemon_tasks(*state->tasks, std::chrono::seconds(5));
    co_return connections_ended&& tasks_ended;
}

// The modules' needs let go of the node with the link.
void retire_cluster_link(rpc::DaemonState& state) {
    cluster::retire_cluster_link(state);
    remake_module_needs(state);
}

// Each round asks the loops running then: the runtimes' threads start at their first use.
std::unique_ptr<ServiceWatchdog> start_watchdog(const asio::any_io_executor& executor, Runtime& control, Runtime& io) {
    return ServiceWatchdog::start([executor, control = &control, io = &io] {
        auto loops = single_threaded_executors();
        loops.push_back(executor);
        for (auto* runtime : {io, control})
            if (runtime->started()) loops.push_back(runtime->executor());
        return loops;
    });
}

}  // namespace

asio::awaitable<void> run_daemon(std::shared_ptr<std::atomic<bool>> restart_requested) {
    auto executor = co_await asio::this_coro::executor;
    const auto open_files = prepare_process();

    // Before the lock, so that it outlives it: a hang-up never ends the run half-way.
    HangupReload hangup(executor);

    // The old installation keeps a rollback backup for a later layout migration.
    migration::run_startup_backup_gate(config_arg());
    const fs::path data_dir =
        with_context("cannot determine data directory for instance lock", [] { return ensure_data_dir(); });
    // Declared first among the run's resources, so it is released last on every way out.
    InstanceLock lock =
        with_context("failed to acquire single-instance lock", [&] { return acquire_instance_lock(data_dir); });
    make_data_dir_private(data_dir);

    auto file_records = std::make_shared<ConfigFileRecords>();
    DaemonConfig config = load_checked_config(*file_records);
    const std::string addr_text = net::listen_addr(config.bind, config.port);
    // The address is made of two keys of the file: the error names them and what they say.
    const auto addr = listen_address(config, addr_text);
    log::info(log_target::lifecycle, "starting Velk daemon",
              {{"bind", net::listen_addr(config.bind, config.port)}, {"config_path", config_path()}});
    log::info(log_target::daemon, "auth token configured");

    const fs::path digest_cache = data_dir / kExeDigestCacheName;
    FoundAtStart found =
        co_await open_and_look_around(data_dir / "data.sqlite3", config.tls_cert && config.tls_key, digest_cache);
    const std::string endpoint = sessions::in_session_endpoint(config, found.local_addresses);
    // What the daemon holds for others, made first: the sessions' viewers and histories draw on it too.
    auto memory = std::make_shared<DaemonMemory>();
    auto session_manager = start_session_manager(executor, config, found, endpoint, memory);
    auto state =
        make_daemon_state(config, std::move(file_records), restart_requested, endpoint, session_manager, found, memory);

    DaemonRuntimes runtimes(*state);
    auto stop_stall_monitor = rpc::spawn_stall_monitor(executor, state->host_stall_ms, state->host_stall_readers);
    auto stop_auth_eviction = rpc::spawn_auth_rate_limit_eviction(executor, state->auth_rate_limiter);
    auto modules = make_daemon_modules(state);
    state->handlers = build_handler_table(modules);
    state->replicated_records = build_replicated_records(modules);
    state->peer_servers = build_peer_servers(modules);
    state->pushes = build_client_pushes(modules);
    // A start that fails from here on still stops what the modules started (a module may keep
    // the state for the whole process, past the runtimes it was built on).
    struct StopOnFailure {
        std::vector<std::unique_ptr<DaemonModule>>& modules;
        bool armed = true;
        ~StopOnFailure() {
            if (!armed) return;
            for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->stop();
        }
    } stop_on_failure{modules};
    co_await start_modules(modules);
    // A listener the daemon this one replaces handed over and no module took (its port changed).
    platform::close_unclaimed_handed_listeners();
    // A reload waits for the config file's lock, which every save holds; while a cluster of a
    // hundred forms, saves follow one another and a reload on this executor held it for tens of
    // seconds, long enough for peers to cut this node's links as silent.
    auto config_watcher = start_config_hot_reload(state, blocking_pool().get_executor(), hangup);

    auto router = build_client_router(modules, state);

    auto [tls, acceptor] = co_await listen_for_clients(executor, config, addr, addr_text);
    for (auto& module : modules) module->listening();

    auto hash_finished = std::make_shared<std::promise<void>>();
    if (state->executable->daemon_hash.peek())
        hash_finished->set_value();
    else
        hash_beside_serving(executor, state, digest_cache, hash_finished);

    auto server = make_client_server(executor, router, tls, open_files.now, state, config.drain_timeout_secs);
    // The listener is bound: connections made from here on are answered, so systemd may go on.
    platform::notify_service_manager("READY=1");
    auto watchdog = start_watchdog(executor, runtimes.control_plane(), runtimes.input());
    co_await server->serve(std::move(acceptor));
    watchdog.reset();
    // The client connections end while everything they use still runs; then the modules, the
    // runtimes, and (as the frame unwinds) the database.
    const bool all_ended = co_await end_connections_and_tasks(state, server);
    config_watcher.reset();
    stop_on_failure.armed = false;
    co_await stop_modules(modules);
    // The state may outlive the run: it lets go of the cluster node once nothing left running
    // can read the link any more (a connection or task past its limit still might).
    if (all_ended) retire_cluster_link(*state);
    stop_stall_monitor();
    stop_auth_eviction();
    // A stop soon after start finds the hash still running: its completion must reach a live
    // runtime, so the run ends after it.
    auto wait_hash = [done = hash_finished->get_future().share()] { done.wait(); };
    co_await run_blocking(std::move(wait_hash));
    log::info(log_target::lifecycle, "daemon stopped");

    // Everything above is released in reverse order as the frame unwinds, the lock last.
    runtimes.retire();
}

}  // namespace velk
