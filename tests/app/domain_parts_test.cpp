// The domains' parts of the daemon's state: made once with it, and a state built without them
// says so instead of handing out a fresh, empty part.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "daemon/agents/models/models_slot.hpp"
#include "daemon/app/domain_parts.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/chats/chat_apply_queue.hpp"
#include "daemon/chats/chat_channels.hpp"
#include "daemon/cluster/admin/admin_node.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/member_introductions.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/settings_sync.hpp"
#include "daemon/cluster/state/config_save_soon.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/core/project_roots.hpp"
#include "daemon/metrics/host_metrics.hpp"
#include "daemon/notes/notes_channels.hpp"
#include "daemon/projects/project_events.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_sessions.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_files.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/tasks/task_channels.hpp"
#include "daemon/teams/team_channels.hpp"
#include "support/test_daemon_state.hpp"

namespace velk {
namespace {

TEST(DomainParts, TheDaemonsStateHasEachPartFromTheStart) {
    auto state = test::test_daemon_state();
    const DaemonContext& daemon = *state;
    EXPECT_TRUE(rpc::client_endpoint(*state).clients);
    EXPECT_TRUE(rpc::client_endpoint(*state).scoped_writes);
    // The modules that audit reach the state's own endpoint.
    EXPECT_EQ(admin_needs(daemon).audit, state->client_endpoint->audit_log);
    // The ring the metrics module publishes for its run is the one the cluster status and the
    // announcements to the members read.
    EXPECT_EQ(admin_needs(daemon).host_metrics->load(), nullptr);
    auto ring = std::make_shared<metrics::HostMetrics>();
    metrics_needs(daemon).published->store(ring);
    EXPECT_EQ(admin_needs(daemon).host_metrics->load(), ring);
    EXPECT_EQ(cluster_needs(daemon).host_metrics->load(), ring);
    // One of each for the run: what one reader sends, another receives.
    EXPECT_EQ(session_needs(daemon).channels, session_needs(daemon).channels);
    auto notes_rx = notes_needs(daemon).channels->notes_changed_tx.subscribe();
    notes_needs(daemon).channels->notes_changed_tx.send(Signal{});
    EXPECT_EQ(notes_rx.try_recv().status, RecvStatus::ok);
    auto role_rx = cluster_needs(daemon).channels->cluster_role_tx.subscribe();
    admin_needs(daemon).channels->cluster_role_tx.send(Signal{});
    EXPECT_EQ(role_rx.try_recv().status, RecvStatus::ok);
    // No node runs yet; the tunnel identity set at start-up is the one every hello reads.
    EXPECT_EQ(cluster::admin::running_node(admin_needs(daemon)), nullptr);
    cluster_needs(daemon).tunnel_identity->set({"endpoint-1", "https://relay.test"});
    EXPECT_EQ(admin_needs(daemon).own.tunnel_identity->get().endpoint_id, "endpoint-1");
    EXPECT_EQ(admin_needs(daemon).own.tunnel_identity->get().relay_url, "https://relay.test");
    // The projects module has not started: no service yet, and the place for it is there.
    EXPECT_EQ(project_needs(daemon).service->get(), nullptr);
    auto service = std::make_shared<projects::ProjectService>(std::make_shared<projects::ProjectRegistry>(), nullptr,
                                                              nullptr, nullptr);
    project_needs(daemon).service->set(service);
    EXPECT_EQ(session_needs(daemon).project_service->get(), service);
    // What the address watch stores, every reader sees.
    background_needs(daemon).local_addresses->replace({"192.0.2.7"});
    EXPECT_EQ(host_needs(daemon).local_addresses->get(), std::vector<std::string>{"192.0.2.7"});
    EXPECT_EQ(chat_needs(daemon).apply_queue, chat_needs(daemon).apply_queue);
    // Nor have the sessions and models modules.
    EXPECT_EQ(project_needs(daemon).sessions->load(), nullptr);
    EXPECT_EQ(models_needs(daemon).slot->get(), nullptr);
}

// Each part read from a context nobody made the parts for.
TEST(DomainParts, AContextBuiltWithoutThemFailsLoudlyAndNamesThePart) {
    const DaemonContext bare;
    const auto fails_naming = [](const auto& read, const std::string& name) {
        try {
            read();
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            return;
        }
        ADD_FAILURE() << "no failure reading the " << name;
    };
    fails_naming([&] { return agent_doc_needs(bare); }, "project roots");
    fails_naming([&] { return session_needs(bare); }, "session channels");
    fails_naming([&] { return task_needs(bare); }, "task channels");
    fails_naming([&] { return chat_needs(bare); }, "chat channels");
    fails_naming([&] { return notes_needs(bare); }, "notes channels");
    fails_naming([&] { return update_needs(bare); }, "update channels");
    fails_naming([&] { return team_needs(bare); }, "team channels");
    fails_naming([&] { return background_needs(bare); }, "local address list");
    DaemonContext mutable_bare;
    fails_naming([&] { return ssh_needs(mutable_bare); }, "session channels");
    fails_naming([&] { return project_needs(mutable_bare); }, "project roots");
    fails_naming([&] { return cluster_needs(bare); }, "cluster channels");
    // The cluster administration's parts, each named while it is missing, in the order of its needs.
    DaemonContext partial;
    partial.parts = std::make_shared<DomainParts>();
    const std::vector<std::pair<std::string, std::function<void()>>> admin_parts = {
        {"session channels", [&] { partial.parts->session_channels = std::make_shared<sessions::SessionChannels>(); }},
        {"running node", [&] { partial.parts->running_node = std::make_shared<cluster::admin::RunningNode>(); }},
        {"cluster channels", [&] { partial.parts->cluster_channels = std::make_shared<cluster::ClusterChannels>(); }},
        {"save slot", [&] { partial.parts->config_saves = std::make_shared<cluster::SaveSlot>(); }},
        {"host metrics", [&] { partial.parts->host_metrics = std::make_shared<metrics::PublishedHostMetrics>(); }},
        {"local address list", [&] { partial.parts->local_addresses = std::make_shared<LocalAddressList>(); }},
        {"tunnel identity", [&] { partial.parts->tunnel_identity = std::make_shared<cluster::TunnelIdentitySlot>(); }},
    };
    for (const auto& [name, add] : admin_parts) {
        fails_naming([&] { return admin_needs(partial); }, name);
        add();
    }
    EXPECT_NO_THROW(admin_needs(partial));
    // The sessions' parts, the same way.
    DaemonContext sessions_partial;
    sessions_partial.parts = std::make_shared<DomainParts>();
    const std::vector<std::pair<std::string, std::function<void()>>> session_parts = {
        {"session channels",
         [&] { sessions_partial.parts->session_channels = std::make_shared<sessions::SessionChannels>(); }},
        {"project service slot",
         [&] { sessions_partial.parts->project_service = std::make_shared<projects::ProjectServiceSlot>(); }},
        {"project sessions slot",
         [&] { sessions_partial.parts->project_sessions = std::make_shared<projects::ProjectSessionsSlot>(); }},
        {"attachment room", [&] { sessions_partial.parts->attachment_room = sessions::make_attachment_room(); }},
    };
    for (const auto& [name, add] : session_parts) {
        fails_naming([&] { return session_needs(sessions_partial); }, name);
        add();
    }
    EXPECT_NO_THROW(session_needs(sessions_partial));
    fails_naming([&] { return models_needs(mutable_bare); }, "models slot");
    // A test's bare context audits nothing, as before.
    EXPECT_NO_THROW(service_needs(bare));
}

}  // namespace
}  // namespace velk
