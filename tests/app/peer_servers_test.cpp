// Who serves each peer message kind: the daemon's modules fill the table once, every kind has one
// server, and a domain's kinds are served by the domain that owns them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/app/daemon_modules.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/test_daemon_state.hpp"
#include "wire/peer_message.hpp"
#include "wire/task.hpp"

namespace velk {
namespace {

using K = wire::PeerMessage::Kind;

// What each module sends a peer that just linked to the daemon of `state`.
void greet(const std::shared_ptr<rpc::DaemonState>& state, const Uuid& peer) {
    const auto servers = build_peer_servers(make_daemon_modules(state));
    for (const auto& greeter : servers->greetings()) greeter.greeting(peer);
}

namespace pm = wire::peer_message;

// Needs of a module the schema names as the server of the task events, and of one it does not.
struct TaskEventNeeds {
    static constexpr std::string_view peer_server = "tasks";
    int seen = 0;
};
struct NotesLikeNeeds {
    static constexpr std::string_view peer_server = "notes";
};
struct ServiceLikeNeeds {
    static constexpr std::string_view peer_server = "service";
};

boost::asio::awaitable<void> task_upserted(TaskEventNeeds, PeerCallOf<K::PeerTaskUpserted>);
boost::asio::awaitable<void> any_restart(PeerCallOf<K::RestartNode>);

// Whether a module with `Needs` may register `F` as the server of `kind`.
template <K kind, typename Needs, typename F>
constexpr bool registers() {
    return requires(PeerServers::Of<Needs> of, F server) { of.template add<kind>(std::move(server)); };
}

TEST(PeerServers, AServerIsGivenOnlyItsKindsPayloadAndOnlyByTheModuleItsSchemaNames) {
    static_assert(std::is_same_v<wire::PeerMessagePayload<K::PeerTaskUpserted>, pm::PeerTaskUpserted>);
    static_assert(std::is_same_v<wire::PeerMessagePayload<K::RestartNode>, wire::NoPayload>);
    static_assert(registers<K::PeerTaskUpserted, TaskEventNeeds, decltype(&task_upserted)>());
    // A server written for another kind of the same module does not compile.
    static_assert(!registers<K::PeerTaskRemoved, TaskEventNeeds, decltype(&task_upserted)>());
    // Nor a kind the schema gives another module, whatever its server.
    static_assert(!registers<K::SyncNotesConfig, TaskEventNeeds, decltype(&task_upserted)>());
    static_assert(!registers<K::PeerTaskUpserted, NotesLikeNeeds, decltype(&task_upserted)>());
    // A server that reaches nothing of the daemon takes the call alone.
    static_assert(registers<K::RestartNode, ServiceLikeNeeds, decltype(&any_restart)>());
    static_assert(!registers<K::RestartNode, TaskEventNeeds, decltype(&any_restart)>());
}

boost::asio::awaitable<void> record_upsert(std::shared_ptr<std::vector<std::string>> seen, TaskEventNeeds needs,
                                           PeerCallOf<K::PeerTaskUpserted> call) {
    seen->push_back(call.from.to_string() + " " + call.payload.task.working_dir + " " + std::to_string(needs.seen));
    co_return;
}

// The table's entry hands the server the payload its message carried and needs made for the
// call; once the daemon has gone (no needs), the server does not run.
TEST(PeerServers, ATypedServerRunsWithItsNeedsAndPayloadWhileTheDaemonRuns) {
    PeerServers servers;
    auto running = std::make_shared<bool>(true);
    NeedsOf<TaskEventNeeds> needs([running]() -> std::optional<TaskEventNeeds> {
        if (!*running) return std::nullopt;
        return TaskEventNeeds{7};
    });
    auto seen = std::make_shared<std::vector<std::string>>();
    servers.of(needs).add<K::PeerTaskUpserted>([seen](TaskEventNeeds given, PeerCallOf<K::PeerTaskUpserted> call) {
        return record_upsert(seen, std::move(given), std::move(call));
    });
    const auto* entry = servers.find(K::PeerTaskUpserted);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->owner, "tasks");
    const Uuid from = Uuid::parse("aaaaaaaa-0000-4000-8000-0000000000a1");
    auto call = [&] {
        pm::PeerTaskUpserted upsert;
        upsert.task.working_dir = "nightly";
        return PeerCall{from, wire::PeerMessage(std::move(upsert)), nullptr, {}, nullptr};
    };
    boost::asio::io_context io;
    auto serve = [&] {
        boost::asio::co_spawn(io, entry->server(call()), boost::asio::detached);
        io.restart();
        io.run();
    };
    serve();
    *running = false;
    serve();
    EXPECT_EQ(*seen, (std::vector<std::string>{from.to_string() + " nightly 7"}));
}

TEST(PeerServers, EveryKindOfTheDaemonHasTheServerItsSchemaNames) {
    const auto servers = build_peer_servers(make_daemon_modules({}));
    for (std::size_t i = 0; i < wire::peer_message_kind_count; ++i) {
        const auto kind = static_cast<K>(i);
        const auto* entry = servers->find(kind);
        ASSERT_NE(entry, nullptr) << wire::peer_message_name(kind);
        EXPECT_TRUE(entry->server) << wire::peer_message_name(kind);
        EXPECT_EQ(entry->owner, wire::peer_message_server(kind)) << wire::peer_message_name(kind);
    }
}

TEST(PeerServers, DomainKindsAreServedByTheirOwners) {
    const auto servers = build_peer_servers(make_daemon_modules({}));
    const struct {
        K kind;
        std::string_view owner;
        PeerServers::Turn turn;
    } cases[] = {
        {K::PeerTaskUpserted, "tasks", PeerServers::Turn::lane},
        {K::PeerTaskRunUpdated, "tasks", PeerServers::Turn::lane},
        {K::PeerAgentIdle, "sessions", PeerServers::Turn::lane},
        {K::PeerSessionClaimed, "sessions", PeerServers::Turn::lane},
        {K::PeerForgetNode, "cluster_admin", PeerServers::Turn::lane},
        {K::RestartNodeAck, "cluster_admin", PeerServers::Turn::lane},
        {K::RestartNode, "service", PeerServers::Turn::after_lane},
        {K::SelfUpdateFromUrl, "update", PeerServers::Turn::after_lane},
        {K::EnableTls, "update", PeerServers::Turn::after_lane},
        {K::SetTunnelEnabled, "tunnel", PeerServers::Turn::after_lane},
        {K::SyncRemoteUpdateConfig, "update", PeerServers::Turn::lane},
        {K::SyncNotesConfig, "notes", PeerServers::Turn::lane},
        {K::SyncClusterConfig, "cluster", PeerServers::Turn::lane},
        {K::SubscribeProjectFiles, "projects", PeerServers::Turn::lane},
        {K::ProjectFilesChanged, "projects", PeerServers::Turn::lane},
        {K::StateSnapshot, "node", PeerServers::Turn::now},
        {K::ChatLineAppended, "node", PeerServers::Turn::now},
        {K::SessionOutput, "node", PeerServers::Turn::after_lane},
        {K::PeerSendPtyInput, "node", PeerServers::Turn::now},
    };
    for (const auto& c : cases) {
        const auto* entry = servers->find(c.kind);
        ASSERT_NE(entry, nullptr) << wire::peer_message_name(c.kind);
        EXPECT_EQ(entry->owner, c.owner) << wire::peer_message_name(c.kind);
        EXPECT_EQ(wire::peer_message_turn(c.kind), c.turn) << wire::peer_message_name(c.kind);
    }
}

// The SSH module's part of the cluster settings a member sends: the key of a lower-ranked owner
// is taken into the configuration to be saved, with the re-seal to run once it is saved.
TEST(PeerServers, TheSshModuleTakesTheVaultKeyOfTheClusterSettings) {
    const auto servers = build_peer_servers(make_daemon_modules({}));
    ASSERT_EQ(servers->settings_parts().size(), 1u);
    const auto& part = servers->settings_parts().front();
    const Uuid own = Uuid::parse("80000000-0000-4000-8000-000000000000");
    DaemonConfig config;
    config.ssh_secret_key = "ours";
    wire::peer_message::SyncClusterConfig sync;
    sync.ssh_secret_key = "ours";
    sync.ssh_secret_key_owner = Uuid::parse("00000000-0000-4000-8000-000000000001");
    EXPECT_FALSE(part(config, own, sync)) << "the same key re-seals nothing";
    sync.ssh_secret_key = "theirs";
    EXPECT_TRUE(part(config, own, sync));
    EXPECT_EQ(config.ssh_secret_key, "theirs");
    EXPECT_EQ(config.ssh_secret_key_owner, sync.ssh_secret_key_owner);
}

// A peer that links is told of the notes settings by the notes module, once they were saved here.
TEST(PeerServers, TheNotesModuleGreetsALinkedPeerWithSavedSettings) {
    for (const std::int64_t updated_at : {0, 1700000000}) {
        DaemonConfig config;
        config.notes = NotesSection{};
        config.notes->bucket = "team-notes";
        config.notes->updated_at = updated_at;
        auto state = velk::test::test_daemon_state(config);
        auto cluster = std::make_shared<velk::test::FakeClusterLink>();
        state->cluster = cluster;
        greet(state, Uuid::new_v4());
        ASSERT_EQ(cluster->notes_shared.size(), updated_at ? 1u : 0u) << updated_at;
        if (updated_at) {
            EXPECT_EQ(cluster->notes_shared[0].bucket, "team-notes");
        }
    }
}

// A peer that links is greeted by each owner in its turn: the settings saved here, then the
// commands this node offers, then the sessions it runs, to that peer alone.
TEST(PeerServers, ALinkedPeerIsGreetedByEachOwnerInItsTurn) {
    using T = PeerServers::GreetTurn;
    const auto servers = build_peer_servers(make_daemon_modules({}));
    const std::vector<std::pair<std::string_view, T>> greeters = {
        {"notes", T::settings}, {"cluster", T::news}, {"sessions", T::news}};
    ASSERT_EQ(servers->greetings().size(), greeters.size());
    for (std::size_t i = 0; i < greeters.size(); ++i) {
        EXPECT_EQ(servers->greetings()[i].owner, greeters[i].first) << i;
        EXPECT_EQ(servers->greetings()[i].turn, greeters[i].second) << i;
    }

    Runtime runtime("greet-test", 1);
    DaemonConfig config;
    config.notes = NotesSection{};
    config.notes->updated_at = 1700000000;
    config.commands = {NodeCommand{"uptime", "/usr/bin/uptime", {}, true}};
    auto state = velk::test::test_daemon_state(config);
    auto cluster = std::make_shared<velk::test::FakeClusterLink>();
    state->cluster = cluster;
    sessions::SessionManagerSettings settings;
    settings.db = nullptr;
    state->session_manager = sessions::SessionManager::create(runtime.executor(), std::move(settings));
    const Uuid peer = Uuid::new_v4();
    greet(state, peer);
    EXPECT_EQ(cluster->told,
              (std::vector<K>{K::SyncNotesConfig, K::PeerNodeCommandsAnnounce, K::SessionOwnershipAnnounce}));
    for (const auto& [to, message] : cluster->sent) EXPECT_EQ(to, peer) << wire::peer_message_name(message.kind());
    ASSERT_EQ(cluster->sent.size(), 2u);
    const auto* commands = cluster->sent[0].second.get_if<wire::peer_message::PeerNodeCommandsAnnounce>();
    ASSERT_NE(commands, nullptr);
    ASSERT_EQ(commands->commands.size(), 1u);
    EXPECT_EQ(commands->commands[0].name, "uptime");
    const auto* sessions = cluster->sent[1].second.get_if<wire::peer_message::SessionOwnershipAnnounce>();
    ASSERT_NE(sessions, nullptr);
    EXPECT_EQ(sessions->sessions, state->session_manager->lookups().list());

    // A node that offers no commands, on a daemon without a session table, tells neither.
    auto bare = velk::test::test_daemon_state();
    auto quiet = std::make_shared<velk::test::FakeClusterLink>();
    bare->cluster = quiet;
    greet(bare, peer);
    EXPECT_TRUE(quiet->told.empty());
}

// Greetings run by turn, and in the order registered within one, whatever order the turns come in.
TEST(PeerServers, GreetingsRunByTurnThenInTheOrderTheyWereRegistered) {
    using T = PeerServers::GreetTurn;
    PeerServers servers;
    std::vector<std::string> ran;
    const auto note = [&](std::string name) { return [&ran, name](const Uuid&) { ran.push_back(name); }; };
    servers.greet("first news", T::news, note("first news"));
    servers.greet("first settings", T::settings, note("first settings"));
    servers.greet("second news", T::news, note("second news"));
    servers.greet("second settings", T::settings, note("second settings"));
    for (const auto& greeter : servers.greetings()) greeter.greeting(Uuid::new_v4());
    EXPECT_EQ(ran, (std::vector<std::string>{"first settings", "second settings", "first news", "second news"}));
}

struct SessionLikeNeeds {
    static constexpr std::string_view peer_server = "sessions";
};

boost::asio::awaitable<void> agent_idle(PeerCallOf<K::PeerAgentIdle>) { co_return; }

// Who may serve a kind is the schema's (a module the schema does not name does not compile, as
// above); a module that registers a kind twice is refused.
TEST(PeerServers, AKindServedTwiceIsRefused) {
    PeerServers servers;
    auto sessions = servers.of(NeedsOf<SessionLikeNeeds>());
    sessions.add<K::PeerAgentIdle>(agent_idle);
    try {
        sessions.add<K::PeerAgentIdle>(agent_idle);
        FAIL() << "a second server was taken";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "peer message PeerAgentIdle is served by both sessions and sessions");
    }
    EXPECT_NE(servers.find(K::PeerAgentIdle), nullptr);
    EXPECT_EQ(servers.find(K::PeerTaskRemoved), nullptr);
}

}  // namespace
}  // namespace velk
