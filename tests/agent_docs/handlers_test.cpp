// The requests as this node serves them: node checks, routing by node_id, and replication of
// saves and deletes through the cluster seam, round-tripped into a second node's database.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "daemon/agent_docs/agent_docs_handlers.hpp"
#include "daemon/agent_docs/replication.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/db/database.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/handler_table.hpp"
#include "daemon/rpc/router.hpp"
#include "support/fake_cluster_link.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "wire/messages.hpp"

namespace velk::agent_docs {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using velk::test::FakeClusterLink;
using velk::test::TempDir;
using K = wire::ClientMessage::Kind;

// Turns a recorded change into the frame sent between members. The last line takes whatever is
// left to be an asset removal, so it may be given just these four kinds of change.
wire::PeerMessage to_peer(const wire::StateMutation& m) {
    namespace mut = wire::state_mutation;
    namespace pm = wire::peer_message;
    if (auto* d = m.get_if<mut::AgentDocUpserted>()) return wire::PeerMessage(pm::AgentDocUpserted{d->record});
    if (auto* d = m.get_if<mut::AgentDocRemoved>()) return wire::PeerMessage(pm::AgentDocRemoved{d->id});
    if (auto* a = m.get_if<mut::AgentAssetUpserted>()) return wire::PeerMessage(pm::AgentAssetUpserted{a->record});
    return wire::PeerMessage(pm::AgentAssetRemoved{m.get_if<mut::AgentAssetRemoved>()->id});
}
// The peer frames (as JSON) that carry the changes handed to the cluster.
std::vector<std::string> gossiped(const FakeClusterLink& cluster) {
    std::vector<std::string> frames;
    // Going through JSON text, which received() parses again, makes the test notice a field that
    // is lost on the way between two nodes.
    for (const auto& m : cluster.mutations) frames.push_back(wire::serialize_peer_message(to_peer(m)));
    return frames;
}
// The receiving member's view of a gossiped frame.
wire::StateMutation received(const std::string& frame) {
    namespace mut = wire::state_mutation;
    namespace pm = wire::peer_message;
    // The reverse of to_peer, with the same condition: a frame that is none of the first three is
    // taken for an asset removal.
    auto p = wire::deserialize_peer_message(frame);
    if (auto* d = p.get_if<pm::AgentDocUpserted>()) return wire::StateMutation(mut::AgentDocUpserted{d->record});
    if (auto* d = p.get_if<pm::AgentDocRemoved>()) return wire::StateMutation(mut::AgentDocRemoved{d->id});
    if (auto* a = p.get_if<pm::AgentAssetUpserted>()) return wire::StateMutation(mut::AgentAssetUpserted{a->record});
    return wire::StateMutation(mut::AgentAssetRemoved{p.get_if<pm::AgentAssetRemoved>()->id});
}

// Runs requests through the real router on a state kept in a temporary directory. It starts
// without a database or a cluster, and a test adds what it needs.
class HandlersTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::shared_ptr<rpc::DaemonState> state = velk::test::test_daemon_state();
    Uuid project = Uuid::new_v4();
    ProjectRootLookup projects = [this](const Uuid& id) -> std::optional<std::string> {
        if (id == project) return (tmp.path() / "project").string();
        return std::nullopt;
    };
    boost::asio::io_context io;

    void SetUp() override {
        fs::create_directories(tmp.path() / "home");
        fs::create_directories(tmp.path() / "project");
        // The user scope is found through HOME in the daemon's configuration. Pointing it here
        // keeps the tests away from the real home directory.
        state->config->update([&](DaemonConfig& c) { c.env["HOME"] = (tmp.path() / "home").string(); });
    }
    void with_database() {
        state->database = db::Database::open(tmp.path() / "a.sqlite3");
        // A test may call this after the handlers are registered, so the new database has to reach
        // them by way of the remade needs.
        remake_module_needs(*state);
    }

    // Through the router, as a client's request, to this domain's handler: one naming another
    // node goes there.
    wire::ServerMessage serve(wire::ClientMessage m) {
        // Registered at the first request and kept in the state, so later requests of the same
        // test use the same handlers.
        if (!state->handlers) {
            auto table = std::make_shared<rpc::HandlerTable>();
            register_agent_doc_handlers(*table, needs_from(state, agent_doc_needs), projects);
            state->handlers = table;
        }
        auto done =
            boost::asio::co_spawn(io,
                                  rpc::route_request(rpc::Call{state, std::make_shared<rpc::ConnectionContext>(ctx),
                                                               std::make_shared<wire::ClientMessage>(m)}),
                                  boost::asio::use_future);
        // A run that has used up its work leaves the context stopped. Without the restart, a
        // second request would not be run and done.get() would wait forever.
        io.restart();
        io.run();
        // An exception thrown while serving comes out here and fails the test.
        auto replies = done.get();
        // Just the first reply is handed back, and having none at all becomes an error message
        // that a test can see.
        return replies.empty() ? wire::ServerMessage(sm::Error{"no reply"}) : replies.front();
    }
    // Copied for each call, so what a handler changes in its context does not carry over to the
    // next request.
    rpc::ConnectionContext ctx;
    std::string text(const wire::ServerMessage& m) { return wire::serialize_server_message(m); }
};

TEST_F(HandlersTest, NodeChecksComeFirst) {
    const std::string no_db_doc = R"({"type":"agent_doc_error","message":"no database on this node"})";
    const std::string no_db_asset = R"({"type":"agent_asset_error","message":"no database on this node"})";
    // Each domain answers with its own error type. The ids below are random and one list is empty,
    // yet the missing database is what is reported, so that check comes before looking anything
    // up.
    EXPECT_EQ(text(serve(cm::ListAgentDocs{})), no_db_doc);
    EXPECT_EQ(text(serve(cm::GetAgentDocStatus{Uuid::new_v4(), std::nullopt})), no_db_doc);
    EXPECT_EQ(text(serve(cm::ApplyAgentAssets{{}, std::nullopt})), no_db_asset);
    EXPECT_EQ(text(serve(cm::GetAgentAssetStatus{wire::AgentDocScope(wire::agent_doc_scope::Project{Uuid::new_v4()}),
                                                 std::nullopt})),
              no_db_asset);
    // Discovery needs no database; an unknown project is refused.
    auto discovered = serve(cm::DiscoverAgentDocs{wire::AgentDocScope(wire::agent_doc_scope::User{}), std::nullopt});
    ASSERT_TRUE(discovered.get_if<sm::AgentDocDiscovered>()) << text(discovered);
    // Without a cluster the node has no id to give and calls itself "standalone".
    EXPECT_EQ(discovered.get_if<sm::AgentDocDiscovered>()->node_id, "standalone");
    EXPECT_EQ(discovered.get_if<sm::AgentDocDiscovered>()->files.front().abs_path,
              (tmp.path() / "home/.claude/CLAUDE.md").string());
    EXPECT_EQ(text(serve(cm::DiscoverAgentAssets{wire::AgentDocScope(wire::agent_doc_scope::Project{Uuid::new_v4()}),
                                                 std::nullopt})),
              R"({"type":"agent_asset_error","message":"project not found on this node"})");

    with_database();
    const Uuid missing = Uuid::new_v4();
    EXPECT_EQ(serve(cm::ApplyAgentDoc{missing, std::nullopt, std::nullopt}).get_if<sm::AgentDocError>()->message,
              "agent doc " + missing.to_string() + " not found");
    // With an unknown id as the whole request, the answer is an error and not a list of results
    // with an error inside.
    EXPECT_EQ(serve(cm::ApplyAgentAssets{{missing}, std::nullopt}).get_if<sm::AgentAssetError>()->message,
              "asset not found");
    // The same empty request failed above for want of a database; now it succeeds with nothing
    // done.
    EXPECT_EQ(text(serve(cm::ApplyAgentAssets{{}, std::nullopt})),
              R"({"type":"agent_assets_applied","node_id":"standalone","results":[]})");
    // Another node's files are not this one's.
    EXPECT_EQ(text(serve(cm::ApplyAgentAssets{{}, Uuid::new_v4()})),
              R"({"type":"agent_asset_error","message":"target node is remote but this daemon is standalone"})");

    wire::AgentDocRecord doc;
    doc.id = project;
    doc.scope = wire::AgentDocScope(wire::agent_doc_scope::Project{project});
    // The document's id is the project's, and the path is relative to the project's directory.
    // Applying it also creates the .github directory, which does not exist yet.
    doc.targets = {{"copilot", ".github/copilot-instructions.md", "be brief", true}};
    ASSERT_TRUE(serve(cm::SaveAgentDoc{doc}).get_if<sm::AgentDocSaved>());
    auto applied_reply = serve(cm::ApplyAgentDoc{project, std::nullopt, std::nullopt});
    auto applied = applied_reply.get_if<sm::AgentDocApplied>();
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->results.at(0).written);
    // The file ends in a line feed that the saved content lacks, since what is written is the
    // rendered form.
    EXPECT_EQ(velk::test::read_file(tmp.path() / "project/.github/copilot-instructions.md"), "be brief\n");
}

TEST_F(HandlersTest, ClusteredNodeReplicatesAndForwards) {
    with_database();
    auto cluster = std::make_shared<FakeClusterLink>();
    // From here on the node counts as clustered, and the fake records the changes it is given and
    // the calls made to other members.
    state->cluster = cluster;

    wire::AgentDocRecord doc;
    doc.id = user_agent_doc_id();
    doc.scope = wire::AgentDocScope(wire::agent_doc_scope::User{});
    doc.targets = {{"claude", ".claude/CLAUDE.md", "hi", true}};
    auto saved = serve(cm::SaveAgentDoc{doc}).get_if<sm::AgentDocSaved>()->doc;
    auto asset = serve(cm::SaveAgentAsset{wire::AgentDocScope(wire::agent_doc_scope::User{}),
                                          wire::AgentAssetKind::Agent, ".claude/agents/r.md", "agent"})
                     .get_if<sm::AgentAssetSaved>()
                     ->asset;
    ASSERT_TRUE(serve(cm::DeleteAgentAsset{asset.id}).get_if<sm::AgentAssetDeleted>());
    ASSERT_TRUE(serve(cm::SaveAgentDoc{doc}).get_if<sm::AgentDocError>() == nullptr);
    const auto frames = gossiped(*cluster);
    // Saving the document, saving the asset, deleting the asset and saving the document again give
    // one change each, in that order. The indexes below depend on it.
    ASSERT_EQ(frames.size(), 4u);
    // Compared by its beginning alone, as the record goes on to hold times that differ from run to
    // run. The removal carries nothing but an id and can be compared whole.
    EXPECT_EQ(frames[0].rfind(R"({"type":"agent_doc_upserted","record":{"id":"11f70d0c-)", 0), 0u);
    EXPECT_EQ(frames[2], R"({"type":"agent_asset_removed","id":")" + asset.id.to_string() + R"("})");

    // Another member stores what arrives, in order, and keeps a newer row than a late upsert.
    auto other = db::Database::open(tmp.path() / "b.sqlite3");
    // Order matters here: the asset's upsert comes before its removal, so replaying the frames
    // must end without the asset.
    for (const auto& frame : frames) EXPECT_TRUE(persist_replicated_agent_change(*other, received(frame)));
    auto stored = db_load_agent_doc(*other, doc.id);
    ASSERT_TRUE(stored);
    // The receiver keeps the creation time made by the first node and does not stamp its own.
    EXPECT_EQ(stored->created_at, saved.created_at);
    EXPECT_EQ(stored->targets.at(0).content, "hi");
    EXPECT_FALSE(db_load_agent_asset(*other, asset.id));
    // The frame of the first save arrives once more, after that of the second. The stored update
    // time must not go back to the older one.
    persist_replicated_agent_change(*other, received(frames[0]));
    EXPECT_EQ(db_load_agent_doc(*other, doc.id)->updated_at, stored->updated_at);

    // Status on this node names it; a request naming another member goes there without node_id.
    auto here_reply = serve(cm::GetAgentDocStatus{doc.id, cluster->own});
    auto here = here_reply.get_if<sm::AgentDocStatus>();
    ASSERT_TRUE(here);
    EXPECT_EQ(here->node_id, cluster->own.to_string());
    const Uuid remote = Uuid::new_v4();
    // The peer's replies come as a JSON array. With two in it, the client must get the last one
    // and not "first".
    cluster->answer = [](const auto&) {
        return std::string(
            R"([{"type":"agent_doc_error","message":"first"},{"type":"agent_doc_error","message":"project not found on this node"}])");
    };
    EXPECT_EQ(serve(cm::ApplyAgentDoc{doc.id, std::nullopt, remote}).get_if<sm::AgentDocError>()->message,
              "project not found on this node");
    // The node_id is null in what is sent, so the receiver serves the request as its own instead
    // of routing it by that id again. The unset target selection is left out of the JSON entirely.
    EXPECT_EQ(cluster->calls.back().payload,
              R"({"type":"apply_agent_doc","doc_id":")" + doc.id.to_string() + R"(","node_id":null})");
    // A peer that answers with an empty array must not leave the client without a reply. The error
    // made for it has the type of the request's own domain, here that of assets.
    cluster->answer = [](const auto&) { return std::string("[]"); };
    EXPECT_EQ(serve(cm::DiscoverAgentAssets{wire::AgentDocScope(wire::agent_doc_scope::User{}), remote})
                  .get_if<sm::AgentAssetError>()
                  ->message,
              "peer returned no message");
}

}  // namespace
}  // namespace velk::agent_docs
