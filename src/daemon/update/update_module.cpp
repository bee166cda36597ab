/*
 * Client requests for updates and artifacts are answered here, and broadcasts of announcements and
 * acknowledgements are turned into pushes. Handlers that start an update spawn a task and return
 * an empty answer at once; the acknowledgements follow through the requester they pass along.
 * Start-up has two stages: start() spawns the check loop, installs a staged CLI and saves what is
 * left to do, and listening() then spawns that remainder in the background. stop() discards
 * whatever is still waiting and ends the loop.
 */
#include "daemon/update/update_module.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string>

#include "daemon/config/shared_config.hpp"
#include "daemon/core/cli_version.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_pushes.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/reply_channel.hpp"
#include "daemon/update/artifact_route.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/cli_install.hpp"
#include "daemon/update/peer_update.hpp"
#include "daemon/update/remote_update_check.hpp"
#include "daemon/update/self_update.hpp"
#include "daemon/update/self_update_tasks.hpp"
#include "daemon/update/update_channels.hpp"
#include "daemon/update/update_endpoint.hpp"
#include "daemon/update/update_requests.hpp"

namespace velk::update {

namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

// Upper bound on the bytes in one chunk; the last chunk carries what remains.
constexpr std::size_t kChunkSize = 262144;

asio::awaitable<wire::Answer<K::ListClientArtifacts>> list_client_artifacts(rpc::Request req) {
    auto scan = [] { return scan_artifact_slots(); };
    auto entries = co_await run_blocking(std::move(scan));
    co_return sm::ClientArtifactList{std::move(entries)};
}

// The artifact is loaded whole, then cut into chunks that go out through the reply channel. The
// coroutine's own answer is empty on success and used only for the "nothing staged" error.
asio::awaitable<wire::Answer<K::DownloadClientArtifact>> download_client_artifact(rpc::Request req) {
    const auto& r = req.as<cm::DownloadClientArtifact>();
    // The lookup gets its own copies of kind and platform and shares nothing with the request.
    auto load = [kind = r.kind, platform = r.platform] { return load_client_artifact(kind, platform); };
    auto artifact = co_await run_blocking(std::move(load));
    if (!artifact)
        co_return sm::ClientArtifactError{r.kind, r.platform, "no client artifact staged for this kind/platform"};
    // The chunks leave as they are cut, not all at the end.
    const auto chunks = rpc::ReplyChannel<sm::ClientArtifactChunk>::of<K::DownloadClientArtifact>(req);
    const std::uint64_t total = artifact->data.size();
    log::info(log_target::update, "client artifact: starting chunked download",
              {{"kind", wire::wire_name(r.kind)},
               {"platform", r.platform},
               {"total_size", total},
               {"chunk_size", kChunkSize}});
    std::uint64_t offset = 0, sent = 0;
    // For 600000 bytes the offsets are 0, 262144 and 524288, and the last chunk holds 75712 bytes.
    // Each chunk repeats the version, digest, file name and total size, so it can be placed
    // without reference to an earlier one.
    while (offset < total) {
        const std::uint64_t end = std::min<std::uint64_t>(total, offset + kChunkSize);
        sm::ClientArtifactChunk chunk{r.kind,
                                      r.platform,
                                      artifact->version,
                                      artifact->sha256,
                                      artifact->filename,
                                      total,
                                      offset,
                                      wire::Bytes(artifact->data.begin() + static_cast<std::ptrdiff_t>(offset),
                                                  artifact->data.begin() + static_cast<std::ptrdiff_t>(end)),
                                      offset + kChunkSize >= total};
        // `offset + kChunkSize >= total` above marks the last chunk. With exactly 524288 bytes the
        // second chunk, at 262144, already satisfies it, so no empty chunk trails. A failed send
        // ends the download here, without the completion log line.
        if (auto error = chunks.send(chunk)) co_return wire::Answer<K::DownloadClientArtifact>{};
        offset = end;
        // One progress line for every 50 chunks keeps a large download from flooding the debug
        // log.
        if (++sent % 50 == 0) {
            log::debug(log_target::update, "client artifact: chunk progress",
                       {{"chunks_sent", sent}, {"offset", offset}, {"total_size", total}});
        }
    }
    log::info(log_target::update, "client artifact: download complete", {{"chunks_sent", sent}, {"total_size", total}});
    co_return wire::Answer<K::DownloadClientArtifact>{};
}

// The connection that asked: the acknowledgements of its update are its replies.
template <K Kind>
Requester requester_of(const rpc::Request& req, asio::any_io_executor executor) {
    // Shared and const because several coroutines may hold it at once: a cluster update passes the
    // same requester to each of its relays, and they go on after the handler has returned.
    return std::make_shared<const UpdateRequester>(
        UpdateRequester{rpc::ReplyChannel<sm::DaemonUpdateAck>::of<Kind>(req), std::move(executor)});
}

// The empty answer says nothing about the outcome. The spawned task runs on the handler's own
// executor and works on copies of the request's fields, so it does not depend on `req` staying
// alive.
asio::awaitable<wire::Answer<K::DaemonSelfUpdateFromUrl>> self_update_request(UpdateNeeds daemon, rpc::Request req) {
    const auto& r = req.as<cm::DaemonSelfUpdateFromUrl>();
    const auto executor = co_await asio::this_coro::executor;
    spawn_daemon_self_update(executor, std::move(daemon), r.manifest_url, r.token, r.refresh_artifacts,
                             requester_of<K::DaemonSelfUpdateFromUrl>(req, executor));
    co_return wire::Answer<K::DaemonSelfUpdateFromUrl>{};
}

asio::awaitable<wire::Answer<K::ClusterSelfUpdateFromUrl>> cluster_update_request(UpdateNeeds daemon,
                                                                                  rpc::Request req) {
    const auto& r = req.as<cm::ClusterSelfUpdateFromUrl>();
    // Audited before the spawn, while `daemon` still holds its pointers. The word "cluster" stands
    // where a single-node relay records the target's id.
    rpc::audit_daemon_update(*daemon.audit, "cluster");
    const auto executor = co_await asio::this_coro::executor;
    spawn_cluster_self_update(executor, std::move(daemon), r.manifest_url, r.token, r.refresh_artifacts,
                              requester_of<K::ClusterSelfUpdateFromUrl>(req, executor));
    co_return wire::Answer<K::ClusterSelfUpdateFromUrl>{};
}

asio::awaitable<wire::Answer<K::RelayDaemonSelfUpdateFromUrl>> relay_update_request(UpdateNeeds daemon,
                                                                                    rpc::Request req) {
    const auto& r = req.as<cm::RelayDaemonSelfUpdateFromUrl>();
    rpc::audit_daemon_update(*daemon.audit, r.target_node_id);
    log::info(log_target::update, "relay_daemon_self_update_from_url: received request",
              {{"target", r.target_node_id}, {"url", r.manifest_url}, {"refresh_artifacts", r.refresh_artifacts}});
    const auto executor = co_await asio::this_coro::executor;
    // The task takes `daemon` by move, which empties `daemon.tasks`; this copy keeps the scope
    // reachable for the call.
    auto tasks = daemon.tasks;
    tasks->spawn(
        executor,
        relay_self_update_task(std::move(daemon), r.target_node_id, r.manifest_url, r.token, r.refresh_artifacts,
                               requester_of<K::RelayDaemonSelfUpdateFromUrl>(req, executor)),
        TaskScope::Work::request);
    co_return wire::Answer<K::RelayDaemonSelfUpdateFromUrl>{};
}

asio::awaitable<wire::Answer<K::GetRemoteUpdateSettings>> get_update_settings(UpdateNeeds daemon, rpc::Request) {
    co_return get_remote_update_settings(daemon);
}

// The settings are copied out of the request and moved on, and the awaited call supplies the
// answer, either the saved settings or an error.
asio::awaitable<wire::Answer<K::SetRemoteUpdateSettings>> set_update_settings(UpdateNeeds daemon, rpc::Request req) {
    auto settings = req.as<cm::SetRemoteUpdateSettings>().settings;
    co_return co_await set_remote_update_settings(std::move(daemon), std::move(settings));
}

// The installed tool is asked for its version, then refreshed from the update channel when it is
// still missing or stale.
asio::awaitable<void> keep_cli_current(std::shared_ptr<CliVersion> cli_version, std::optional<std::string> url,
                                       std::optional<std::string> token) {
    auto probe = [] { return probe_cli_version(); };
    std::optional<std::string> version;
    // Needed beside `version`, because an empty version can be a real answer from the probe. Only
    // this flag tells that apart from a probe that threw, and it picks which refresh overload
    // runs.
    bool asked = false;
    try {
        version = co_await run_blocking(std::move(probe));
        cli_version->set(version);
        asked = true;
    } catch (const std::exception& e) {
        // A failed probe is not fatal: the refresh still runs, just without a version to start
        // from.
        log::warn(log_target::update, "could not ask the velk CLI its version", {{"error", e.what()}});
    }
    // What the tool said just now, when it said it: starting it a second time for the same
    // answer took a process of every start.
    if (asked)
        co_await refresh_cli_from_update_channel(std::move(url), std::move(token), std::move(version));
    else
        co_await refresh_cli_from_update_channel(std::move(url), std::move(token));
}

// The lag and close check has to come first, since `r.value` is dereferenced only when that check
// returned no outcome.
asio::awaitable<rpc::PushOutcome> push_remote_update(Lasting<rpc::PushConnection> conn,
                                                     RecvResult<UpdateAnnouncement> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "remote_update_available broadcast lagged")) co_return *o;
    const auto& u = *r.value;
    co_return rpc::pushed(conn->send(
        sm::RemoteUpdateAvailable{u.manifest_url, u.manifest_version, u.manifest_build_date, u.daemon_version}));
}

asio::awaitable<rpc::PushOutcome> push_update_ack(Lasting<rpc::PushConnection> conn,
                                                  RecvResult<Announced<ServerMessagePtr>> r) {
    if (auto o = rpc::lagged_or_closed(*conn, r, "update_ack broadcast lagged")) co_return *o;
    // The connection that asked already had this acknowledgement as a reply, so pushing it as well
    // would deliver it twice.
    if (rpc::answered_here(*conn, *r.value)) co_return rpc::PushOutcome::next;
    co_return rpc::pushed(rpc::send_ready_made(*conn, r.value->value));
}

// Holds the needs as a callable and calls it when they are wanted, in start() and when pushes are
// registered. The rest of its state is the running loop and the work saved between start() and
// listening().
class UpdateModule final : public DaemonModule {
public:
    explicit UpdateModule(NeedsOf<UpdateNeeds> needs) : needs_(needs) {}

    std::string_view name() const override { return "update"; }
    void register_peer_servers(PeerServers& servers) override { register_peer_update_servers(servers, needs_); }

    void register_domain_pushes(rpc::ClientPushes& pushes) override {
        auto channels = needs_().channels;
        pushes.add<UpdateAnnouncement>(channels->remote_update_available_tx, push_remote_update);
        pushes.add<Announced<ServerMessagePtr>>(channels->update_ack_tx, push_update_ack);
    }

    void register_handlers(rpc::HandlerTable& table) override {
        // Handlers registered through this may take UpdateNeeds before the request or the request
        // alone; both forms appear below.
        auto handlers = table.of(needs_);
        handlers.add<K::ListClientArtifacts>(list_client_artifacts);
        handlers.add<K::DownloadClientArtifact>(download_client_artifact);
        handlers.add<K::DaemonSelfUpdateFromUrl>(self_update_request);
        handlers.add<K::ClusterSelfUpdateFromUrl>(cluster_update_request);
        handlers.add<K::RelayDaemonSelfUpdateFromUrl>(relay_update_request);
        handlers.add<K::GetRemoteUpdateSettings>(get_update_settings);
        handlers.add<K::SetRemoteUpdateSettings>(set_update_settings);
        // Uploads of a daemon alone get a fixed refusal, which needs nothing from the daemon.
        handlers.add<K::UploadDaemon>(
            [](rpc::Request) -> rpc::Answering<K::UploadDaemon> { co_return refuse_daemon_upload(); });
    }

    void register_routes(net::Router& router) override {
        router.get("/clients/{kind}/{platform}", make_client_artifact_handler(needs_));
    }

    asio::awaitable<void> start() override {
        auto daemon = needs_();
        // Named first: this compiler mishandles a co_await inside a braced initializer.
        const auto executor = co_await asio::this_coro::executor;
        // The loop gets a copy of `daemon`, because the original is moved into `later` further
        // down.
        loops_.spawn(executor, remote_update_auto_check_loop(daemon));
        // A staged tool that cannot be installed stops the start; with nothing staged this is cheap.
        auto install = [] { install_staged_cli(); };
        co_await run_blocking(std::move(install));
        // Read before the next line moves `daemon` away. The snapshot also keeps the section
        // stable while the URL and token are taken from it.
        auto config = daemon.config->get();
        AfterListening later{executor, std::move(daemon), std::nullopt, std::nullopt};
        if (config->update) {
            // Stays empty when the section names no manifest URL, just as it does when there is no
            // [update] section.
            later.url = manifest_url_for_channel(*config->update);
            later.token = config->update->token;
        }
        // Set as the last step, so a start that threw earlier leaves listening() with nothing to
        // do.
        after_listening_ = std::move(later);
    }

    // Asking the tool its version starts it, and refreshing it or probing a moved update host
    // asks the update site: the first answer to a client waits for none of them.
    void listening() override {
        // Empty when start() did not finish, when stop() came first or when this already ran; in
        // each case nothing is spawned.
        if (!after_listening_) return;
        auto later = std::move(*after_listening_);
        // Moving out of an optional leaves it engaged, so without the reset a second call would
        // spawn from emptied values.
        after_listening_.reset();
        auto& tasks = *later.daemon.tasks;
        // The two tasks run independently. The refresh uses the URL read during start(), so an
        // endpoint moved by the second task does not affect it in this run.
        tasks.spawn(later.executor, keep_cli_current(later.daemon.cli_version, later.url, later.token));
        tasks.spawn(later.executor, migrate_update_endpoint(later.daemon.config), TaskScope::Work::request);
    }

    // Dropping the saved work first means a later listening() spawns nothing. Tasks already handed
    // to the daemon's scope are not stopped here.
    void stop() override {
        after_listening_.reset();
        loops_.stop_all();
    }

private:
    // What start() learned and listening() needs. The executor is kept because listening() is no
    // coroutine and cannot ask for its own.
    struct AfterListening {
        asio::any_io_executor executor;
        UpdateNeeds daemon;
        std::optional<std::string> url, token;
    };
    NeedsOf<UpdateNeeds> needs_;
    LoopSet loops_;
    std::optional<AfterListening> after_listening_;
};

}  // namespace

std::unique_ptr<DaemonModule> make_update_module(NeedsOf<UpdateNeeds> needs) {
    return std::make_unique<UpdateModule>(needs);
}

}  // namespace velk::update
