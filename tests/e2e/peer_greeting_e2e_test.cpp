// What a member hears from a real velkd as it links, and after: the settings saved here, the
// commands this node offers and the sessions it runs, in that order, and the sessions again at
// each turn of the announce.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;
using K = wire::PeerMessage::Kind;

TestCluster::Options one_node_with_a_command() {
    TestCluster::Options o;
    o.nodes = 1;
    o.extra_config = "[[commands]]\nname = \"uptime\"\nprogram = \"/usr/bin/uptime\"\n";
    return o;
}

bool lists(const pm::SessionOwnershipAnnounce& announce, const Uuid& id) {
    return std::find(announce.sessions.begin(), announce.sessions.end(), id) != announce.sessions.end();
}

TEST(PeerGreetingE2e, ALinkedMemberHearsTheSettingsTheCommandsAndTheSessionsInThatOrderAndTheSessionsAgain) {
    TestCluster cluster(one_node_with_a_command());
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    auto client = cluster.typed_client(0);
    ASSERT_TRUE(client->next<sm::SessionList>({}, 30s));
    client->send(notes_settings("greeted-notes", "eu-test-3"));
    ASSERT_TRUE(client->next<sm::NotesSettings>({}, 60s)) << cluster.process(0).stderr_text();
    client->send(shell_request("/tmp", "announced"));
    const auto created = created_session(*client, "announced", 60s);
    ASSERT_TRUE(created) << cluster.process(0).stderr_text();
    const Uuid session = created->session.id;

    auto peer = fake_peer(cluster.node(0).peer_port, cluster.options().cluster_token, id_above_every_node());
    KeepAlive talking(*peer, KeepAlive::Reads::test);
    const auto first = read_peer<pm::SessionOwnershipAnnounce>(*peer, 30s);
    ASSERT_TRUE(first) << cluster.process(0).stderr_text();
    EXPECT_TRUE(lists(*first, session)) << wire::serialize_peer_message(wire::PeerMessage(*first));
    // The greetings among what came before it (the cluster's own settings go out once they are
    // read, anywhere among these).
    std::vector<K> greeted;
    for (const auto& text : peer->skipped)
        if (auto m = decode_peer_strictly(text);
            m && (m->kind() == K::SyncNotesConfig || m->kind() == K::PeerNodeCommandsAnnounce)) {
            greeted.push_back(m->kind());
            if (const auto* notes = m->get_if<pm::SyncNotesConfig>()) {
                EXPECT_EQ(notes->config.bucket, "greeted-notes");
            }
            if (const auto* commands = m->get_if<pm::PeerNodeCommandsAnnounce>()) {
                ASSERT_EQ(commands->commands.size(), 1u);
                EXPECT_EQ(commands->commands[0].name, "uptime");
            }
        }
    EXPECT_EQ(greeted, (std::vector<K>{K::SyncNotesConfig, K::PeerNodeCommandsAnnounce}));

    // The next turn of the announce, within its period and then some on a busy host.
    const auto again = read_peer<pm::SessionOwnershipAnnounce>(*peer, 90s);
    ASSERT_TRUE(again) << cluster.process(0).stderr_text();
    EXPECT_TRUE(lists(*again, session)) << wire::serialize_peer_message(wire::PeerMessage(*again));
}

}  // namespace
}  // namespace velk::test
