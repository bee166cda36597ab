#include <algorithm>
#include <limits>

#include "daemon/cluster/cluster_module.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/node_metrics_announce.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/previous_run_tombstones.hpp"
#include "daemon/cluster/settings_sync.hpp"
#include "daemon/cluster/state/member_changes.hpp"
#include "daemon/cluster/state/removal_mark_store.hpp"
#include "daemon/cluster/state/retired_tokens_store.hpp"
#include "daemon/cluster/state/state_seed.hpp"
#include "daemon/cluster/transport/peer_door.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/loop_set.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/liveness.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/previous_run.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/update/artifact_store.hpp"
#include "daemon/update/daemon_platforms.hpp"
#include "platform/handed_listeners.hpp"
#include "platform/open_files.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::seconds kNodeTasksAtStop{10};

// The peer listener's host: the daemon's bind host, except that a loopback-only bind still
// lets the other members in.
std::string peer_bind_host(const std::string& bind) {
    if (bind == "127.0.0.1" || bind == "localhost") return "0.0.0.0";
    return bind;
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

struct ClusterDomain {
    std::shared_ptr<ClusterNode> node;
};

// The node's peers, bind host and port from the [cluster] section; none when the bind host is no
// address (the client listener then fails the start with its own words).
std::optional<NodeSettings> node_settings(const DaemonConfig& config) {
    const auto& section = *config.cluster;
    NodeSettings settings;
    settings.node_id = section.node_id.value_or(Uuid::new_v4());
    settings.cluster_token = section.cluster_token;
    // The remembered peers with their node ids, then any listed address they lack.
    for (const auto& entry : section.peer_nodes)
        for (const auto& addr : entry.addresses) settings.peers.push_back({addr, entry.node_id});
    for (const auto& addr : section.peers)
        if (std::none_of(settings.peers.begin(), settings.peers.end(), [&](const auto& p) { return p.addr == addr; }))
            settings.peers.push_back({addr, std::nullopt});
    settings.bind_host = peer_bind_host(config.bind);
    boost::system::error_code ec;
    asio::ip::make_address(settings.bind_host, ec);
    if (ec) return std::nullopt;
    settings.peer_port = section.peer_port;
    // A daemon that names no member is no cluster yet: a taken peer port (another daemon's
    // side by side, another account's) does not keep it down.
    settings.peer_port_may_wait = settings.peers.empty();
    return settings;
}

// Peer links speak TLS when client connections do, so the token never crosses in the clear; the
// peers known to speak it are remembered in the database.
asio::awaitable<NodeSettings> load_peer_tls(NodeSettings settings, DaemonConfig config,
                                            std::shared_ptr<db::Database> db) {
    auto load_tls = [cert = config.tls_cert, key = config.tls_key] { return make_peer_tls(cert, key); };
    settings.tls = co_await run_blocking(std::move(load_tls));
    if (db) {
        auto load_known = [db] {
            try {
                return db_load_tls_peer_addresses(*db);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster, "peer addresses that speak TLS unknown", {{"error", e}});
                return std::set<std::string>{};
            }
        };
        auto known = co_await run_blocking(std::move(load_known));
        auto save_known = [db](const std::vector<std::string>& addresses) {
            db_save_tls_peer_addresses(*db, addresses);
        };
        keep_peer_tls_knowledge(*settings.tls, std::move(known), std::move(save_known));
        auto load_pins = [db] {
            try {
                return db_load_peer_certificate_pins(*db);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster, "pinned peer certificates unknown", {{"error", e}});
                return PeerCertificatePins{};
            }
        };
        auto pins = co_await run_blocking(std::move(load_pins));
        auto save_pins = [db](const PeerCertificatePins& now) { db_save_peer_certificate_pins(*db, now); };
        keep_peer_certificate_pins(*settings.tls, std::move(pins), std::move(save_pins));
        auto load_members = [db] {
            try {
                return db_load_member_certificates(*db);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster, "certificates of the members unknown", {{"error", e}});
                return MemberRecord{};
            }
        };
        auto members = co_await run_blocking(std::move(load_members));
        auto save_members = [db](const MemberRecord& now) { db_save_member_certificates(*db, now); };
        keep_member_certificates(*settings.tls, std::move(members), std::move(save_members));
    }
    // Plain by choice: the operator is told what crosses the network, and how to stop it.
    if (serves_tls(*settings.tls) && config.cluster && config.cluster->plain_peer_links)
        log::warn(log_target::cluster,
                  "plain peer links chosen ([cluster] plain_peer_links): a peer port that speaks no TLS is handed "
                  "the cluster token in the clear");
    if (!serves_tls(*settings.tls) && !settings.peers.empty())
        log::warn(log_target::cluster,
                  "peer links run without TLS: the cluster token and all replicated state cross the network in "
                  "the clear; run `velk cert` on every member to turn TLS on");
    co_return settings;
}

// The tokens the cluster used before, and who was adopted and removed, as earlier runs kept them;
// each change is kept in turn, on the blocking pool.
asio::awaitable<NodeSettings> load_membership(NodeSettings settings, std::shared_ptr<db::Database> db) {
    if (!db) co_return settings;
    auto load = [db] {
        std::pair<std::vector<std::string>, MemberChanges::Held> out;
        try {
            out.first = db_load_retired_tokens(*db);
            out.second = db_load_member_changes(*db);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster, "the cluster's retired tokens and member changes unknown", {{"error", e}});
        }
        return out;
    };
    auto [retired, changes] = co_await run_blocking(std::move(load));
    settings.retired_tokens = std::move(retired);
    settings.member_changes = std::move(changes);
    // One after the other, so that the last kept is the newest.
    const auto pool = blocking_pool().get_executor();
    auto saves = std::make_shared<asio::strand<std::decay_t<decltype(pool)>>>(pool);
    settings.keep_retired_tokens = [db, saves](std::vector<std::string> hashes) {
        asio::post(*saves, [db, hashes = std::move(hashes)] {
            try {
                db_save_retired_tokens(*db, hashes);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster, "failed to keep the retired cluster tokens", {{"error", e}});
            }
        });
    };
    settings.keep_member_changes = [db, saves](MemberChanges::Held held) {
        asio::post(*saves, [db, held = std::move(held)] {
            try {
                db_save_member_changes(*db, held);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster, "failed to keep the cluster's member changes", {{"error", e}});
            }
        });
    };
    co_return settings;
}

// The peer port stays bound across a restart: no other account of the host can take it while
// this daemon is replaced.
void hand_peer_listener_over(NodeSettings& settings, std::shared_ptr<StopRequests> stop) {
    settings.listener_handoff.claim = [](const sockaddr* address, std::size_t length) {
        return platform::claim_handed_listener(platform::kPeerListenerName, address, static_cast<socklen_t>(length))
            .release();
    };
    settings.listener_handoff.listening = [](int fd) {
        platform::store_listener_with_service_manager(platform::kPeerListenerName, fd);
    };
    settings.listener_handoff.stopping = [stop = std::move(stop)](int fd) {
        if (stop && stop->restart_requested()) platform::hand_listener_to_replacement(platform::kPeerListenerName, fd);
    };
}

asio::awaitable<void> log_staged_artifacts() {
    auto staged = [] {
        std::uint32_t count = 0;
        try {
            count = update::count_client_artifacts();
        } catch (const std::exception&) {
        }
        return std::pair{count, update::available_daemon_platforms()};
    };
    const auto [artifacts, platforms] = co_await run_blocking(std::move(staged));
    log::info(log_target::daemon, "artifacts staged for self-update flow",
              {{"client_artifact_count", artifacts}, {"daemon_platforms", list_text(platforms)}});
}

// The state holds this node's own records, less what it knows was removed, before the first
// peer's snapshot meets it; every later change of a mark is saved. False when the seed failed.
asio::awaitable<bool> seed_node_state(std::shared_ptr<db::Database> db,
                                      std::shared_ptr<const ReplicatedRecords> records,
                                      std::shared_ptr<ClusterNode> node) {
    if (!db || !records) co_return true;
    auto marks = std::make_shared<wire::RemovalMarkSet>();
    auto seed = [db, node, records, marks] {
        try {
            *marks = db_load_removal_marks(*db);
        } catch (const std::exception& e) {
            log::warn(log_target::startup, "failed to load removal marks", {{"error", e}});
        }
        return seed_cluster_state(*db, *marks, node->state(), *records);
    };
    const bool seeded = co_await run_blocking(std::move(seed));
    auto writer = std::make_shared<RemovalMarkWriter>(std::move(db), std::move(*marks));
    node->state().set_marks_listener([writer, weak = std::weak_ptr<ClusterNode>(node)] {
        writer->save_soon([weak] {
            auto node = weak.lock();
            return node ? node->state().removal_marks() : wire::RemovalMarkSet{};
        });
    });
    co_return seeded;
}

// A member removed before stays out, and what it owned with it.
asio::awaitable<void> keep_removed_members_out(std::shared_ptr<db::Database> db, std::shared_ptr<ClusterNode> node) {
    if (!db) co_return;
    auto load = [db]() -> std::vector<Uuid> {
        try {
            return db_load_removed_members(*db);
        } catch (const std::exception& e) {
            log::warn(log_target::startup, "failed to load the removed members", {{"error", e}});
            return {};
        }
    };
    const auto removed = co_await run_blocking(std::move(load));
    for (const auto& member : removed) co_await node->remove_member(member, false);
}

// A peer that links hears at once of the commands this node offers (when it has any), rather than
// at its next hello.
void register_commands_greeting(PeerServers& servers, NeedsOf<ClusterNeeds> needs) {
    servers.greet("cluster", PeerServers::GreetTurn::news, [needs](const Uuid& peer) {
        const auto daemon = needs();
        auto commands = wire_commands(daemon.config->get()->commands);
        if (!commands.empty())
            daemon.cluster->send<wire::PeerMessageKind::PeerNodeCommandsAnnounce>(peer, {std::move(commands)});
    });
}

class ClusterModule final : public DaemonModule {
public:
    ClusterModule(NodeHooks hooks, NeedsOf<ClusterNeeds> needs, NeedsOf<NodeStartParts> daemon)
        : hooks_(std::move(hooks)), needs_(needs), daemon_(std::move(daemon)) {}
    std::string_view name() const override { return "cluster"; }

    void register_handlers(rpc::HandlerTable& table) override {
        // ClusterStatus is served by the cluster administration (cluster/admin).
    }

    void register_peer_servers(PeerServers& servers) override {
        register_node_servers(servers);
        register_settings_sync(servers, needs_, hooks_.member_change);
        register_commands_greeting(servers, needs_);
    }

    asio::awaitable<void> start() override {
        auto daemon = daemon_();
        co_await start_node(std::move(daemon));
        // A daemon without a node announces nothing, but the loop keeps the command-line tool's
        // version fresh and tells its clients when its figures change.
        const auto needs = needs_();
        auto now = [needs = needs_, published = needs.host_metrics] {
            auto running = needs.if_running();
            std::shared_ptr<ClusterLink> cluster =
                running ? running->cluster : std::make_shared<StandaloneClusterLink>();
            return AnnouncedNow{std::move(cluster), metrics::latest_host_metrics(*published)};
        };
        AnnounceParts parts{needs.cli_version, needs.tasks, needs.channels, std::move(now)};
        loops_.spawn(co_await asio::this_coro::executor,
                     node_metrics_announce_loop(std::move(parts), probe_cli_version));
    }

    // No peer links before every domain restored what it keeps: a snapshot's removals would miss
    // the records a domain puts in its registry afterwards.
    void begin_serving() override {
        if (!node_ || !daemon_held()) return;
        node_->start();
    }

    void stop() override {
        loops_.stop_all();
        tasks_->close();
        if (!node_) return;
        node_->stop();
        if (daemon_held()) {
            remove_cluster_seams(ownership_.lock().get());
            if (hooks_.detach) hooks_.detach();
        }
    }

private:
    std::shared_ptr<const void> daemon_held() const { return hold_daemon_ ? hold_daemon_() : nullptr; }

    asio::awaitable<void> start_node(NodeStartParts daemon) {
        const auto needs = needs_();
        auto config = needs.config->get();
        // Only a configuration whose file held a [cluster] section runs a cluster node.
        if (!config->cluster_mode || !config->cluster) co_return;
        auto made = node_settings(*config);
        if (!made) co_return;
        NodeSettings settings = std::move(*made);
        settings = co_await load_peer_tls(std::move(settings), *config, needs.database);
        settings = co_await load_membership(std::move(settings), needs.database);
        settings.plain_links = [config = needs.config] {
            const auto now = config->get();
            return now->cluster && now->cluster->plain_peer_links;
        };
        settings.host_stall_ms = daemon.host_stall_ms;
        settings.read_host_stall = [readers = daemon.host_stall_readers] { return readers->hold(); };
        settings.peer_servers = daemon.peer_servers;
        settings.memory = daemon.memory;
        settings.door =
            std::make_shared<PeerDoor>(net::pre_auth_limits_for(platform::open_file_limit()), daemon.auth_rate_limiter);
        hand_peer_listener_over(settings, needs.stop);
        if (settings.cluster_token.empty())
            log::warn(log_target::cluster, "cluster token is empty: no peer will be admitted");
        auto bridge = std::make_shared<ClusterBridge>(daemon, hooks_.leave_for_readoption, needs_, tasks_);
        bridge->set_advertise_address(own_advertise_address(*config, needs.local_addresses->get()));
        // The node runs on the control plane and its peer connections on loops of their own,
        // apart from client traffic; what it asks of the daemon runs here, on the main runtime.
        auto main = co_await asio::this_coro::executor;
        // Told beside the start, which it used to hold up by a look at the store.
        tasks_->spawn(main, log_staged_artifacts());
        settings.host_executor = main;
        auto node_executor = daemon.control_runtime ? asio::any_io_executor(daemon.control_runtime->executor()) : main;
        if (daemon.control_runtime) settings.link_executor = next_peer_link_executor;
        node_ = std::make_shared<ClusterNode>(node_executor, std::move(settings), bridge);
        domain_->node = node_;
        bridge->set_node(node_);
        const bool seeded = co_await seed_node_state(needs.database, daemon.replicated_records, node_);
        bridge->set_seed_complete(seeded);
        co_await keep_removed_members_out(needs.database, node_);
        // Before the other domains start: the teams start their members of the previous run again.
        const auto ownership = needs.session_ownership;
        const std::uint64_t earlier_runs =
            ownership ? ownership->generations().start() : std::numeric_limits<std::uint64_t>::max();
        if (needs.previous_run)
            tombstone_previous_run_sessions(*node_, needs.previous_run->take_for_tombstones(), earlier_runs);
        if (daemon.install_node) daemon.install_node(node_, ownership.get());
        ownership_ = ownership;
        if (hooks_.attach) hooks_.attach(node_);
        hold_daemon_ = daemon.hold_daemon;
        log::info(log_target::daemon, "cluster mode enabled",
                  {{"node_id", node_->node_id().to_string()}, {"peers", list_text(config->cluster->peers)}});
    }

public:
    // The links' readers and writers and the node's watches end before the runtimes they run on.
    boost::asio::awaitable<void> wait_stopped() override {
        const bool joined = co_await tasks_->join_for(std::chrono::seconds(5));
        if (!joined) tasks_->cancel();
        if (!node_) co_return;
        const bool ended = co_await node_->join(kNodeTasksAtStop);
        if (ended) co_return;
        log::warn(log_target::cluster, "cluster node tasks still running at shutdown",
                  {{"count", node_->running_tasks()}});
    }

private:
    NodeHooks hooks_;
    NeedsOf<ClusterNeeds> needs_;
    std::shared_ptr<ClusterDomain> domain_ = std::make_shared<ClusterDomain>();
    std::shared_ptr<ClusterNode> node_;
    NeedsOf<NodeStartParts> daemon_;
    // Set once the node runs: whether the daemon it was installed in still does.
    NodeStartParts::HoldDaemon hold_daemon_;
    // Not held: the sessions may end before the module does.
    std::weak_ptr<sessions::SessionOwnership> ownership_;
    LoopSet loops_;
    // What the node's news starts in the daemon (a reassertion of this node's sessions to a peer
    // that joined), ended with the module.
    std::shared_ptr<TaskScope> tasks_ = std::make_shared<TaskScope>();
};

}  // namespace

std::unique_ptr<DaemonModule> make_cluster_module(NodeHooks hooks, NeedsOf<ClusterNeeds> needs,
                                                  NeedsOf<NodeStartParts> daemon) {
    return std::make_unique<ClusterModule>(std::move(hooks), needs, std::move(daemon));
}

}  // namespace velk::cluster
