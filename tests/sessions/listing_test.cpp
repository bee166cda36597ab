// The session list a client asks for is written straight from the records: it must be the very
// text the SessionList message of the same records encodes to, in a cluster and outside one.
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_handlers.hpp"
#include "session_fixture.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;

// The replicated state of a cluster node: an owner for some of this node's sessions, none for
// others, and sessions only other nodes run (or none is known to).
class ListingCluster : public ClusterLink, public ClusterSessions {
public:
    Uuid id = Uuid::new_v4();
    std::map<Uuid, std::optional<Uuid>> owners;
    std::vector<wire::SessionInfo> remote;

    Uuid node_id() const override { return id; }
    void merge_cluster_sessions(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& found,
                                std::vector<wire::SessionInfo>& others) const override {
        found.assign(listed.size(), std::nullopt);
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (auto it = owners.find(listed[i]); it != owners.end()) found[i] = it->second;
        others = remote;
    }
};

class Listing : public SessionFixture {
protected:
    std::string as_message() const {
        return rpc::encode_server_message(wire::ServerMessage(sm::SessionList{sessions::session_list(*manager_)}));
    }
};

TEST_F(Listing, TextIsTheMessagesOwn) {
    EXPECT_EQ(sessions::session_list_text(*manager_), R"({"type":"session_list","sessions":[]})");
    std::vector<wire::SessionInfo> made;
    for (int i = 0; i < 6; ++i) {
        sessions::SpawnRequest r;
        r.working_dir = work_.string();
        r.command = "sh";
        if (i % 2 == 0) r.name = "shell \"" + std::to_string(i) + "\" é\t";
        if (i % 3 == 0) r.tags = {"b", "a", ""};
        r.hidden = i == 5;
        made.push_back(run(manager_->spawner().spawn_session(std::move(r))));
    }
    const auto alone = sessions::session_list_text(*manager_);
    EXPECT_EQ(alone, as_message());
    EXPECT_EQ(rpc::decode_server_message(alone).get_if<sm::SessionList>()->sessions.size(), made.size());

    auto cluster = std::make_shared<ListingCluster>();
    const Uuid peer = Uuid::new_v4();
    cluster->owners[made[0].id] = peer;
    cluster->owners[made[1].id] = std::nullopt;
    cluster->owners[made[2].id] = cluster->id;
    wire::SessionInfo theirs;
    theirs.id = Uuid::new_v4();
    theirs.name = "elsewhere";
    theirs.node_id = peer;
    wire::SessionInfo unowned;
    unowned.id = Uuid::new_v4();
    cluster->remote = {theirs, unowned};
    manager_->ownership().set_link(cluster);
    const auto in_cluster = sessions::session_list_text(*manager_);
    EXPECT_EQ(in_cluster, as_message());
    // This node's own sessions are its own where the state names no owner; one that no node is
    // known to run is left out.
    const auto listed = rpc::decode_server_message(in_cluster).get_if<sm::SessionList>()->sessions;
    ASSERT_EQ(listed.size(), made.size() + 1);
    for (const auto& info : listed) {
        const bool is_peer = info.id == made[0].id || info.id == theirs.id;
        EXPECT_EQ(info.node_id, is_peer ? peer : cluster->id) << info.id.to_string();
    }
    EXPECT_EQ(listed[made.size()].id, theirs.id);
    // The records themselves keep no node from being listed.
    for (const auto& info : manager_->lookups().list_records()) EXPECT_FALSE(info.node_id);
}

}  // namespace
}  // namespace velk::test
