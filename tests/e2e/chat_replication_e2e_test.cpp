// Two real velkd processes in one cluster: a chat made on one node appears on the other with its
// workspace written into that node's own folder, its transcript lines reach the other node's
// clients, a file attached on the first node is read from the second, and deletion travels.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Node {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();
    std::unique_ptr<VelkdProcess> process;
};

int peers_connected(const VelkdProcess& p) {
    auto reply = http_request(p.port(), "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}});
    std::istringstream in(reply.body);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
    return -1;
}

class ChatReplicationE2e : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i >= 0; --i) {
            auto& n = nodes_[i];
            auto& other = nodes_[1 - i];
            VelkdProcess::Options options;
            options.extra_config = "token = \"" + kTestToken + "\"\n" + node_config(i) + "[agents.claude]\nbin = " + toml_quoted(kStandIn) +
                                   "\n[cluster]\nnode_id = \"" + n.id.to_string() + "\"\npeer_port = " +
                                   std::to_string(n.peer_port) + "\ncluster_token = \"" + kTestClusterToken +
                                   "\"\npeers = [\"127.0.0.1:" + std::to_string(other.peer_port) + "\"]\n";
            // Dropped live deltas are logged at debug level.
            options.env["SPDLOG_LEVEL"] = "info,velk_daemon::cluster::transport=debug";
            n.process = std::make_unique<VelkdProcess>(n.dir->path(), options);
            n.process->start();
        }
        for (auto& n : nodes_) ASSERT_TRUE(n.process->wait_healthy());
        for (auto& n : nodes_) ASSERT_TRUE(wait_until([&] { return peers_connected(*n.process) == 1; }, 90s));
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& n : nodes_)
                if (n.process) n.process->print_stderr_tail(kFailureStderrTail);
    }
    // Top-level configuration of node `i`.
    virtual std::string node_config(int) { return ""; }
    std::unique_ptr<WsTestClient> connect(int i) {
        return std::make_unique<WsTestClient>(nodes_[i].process->port(), kTestToken, "test");
    }
    // Whether node i's cluster status lists a link to `peer`.
    bool links_to(int i, const Uuid& peer) {
        auto c = connect(i);
        c->send_text(R"({"type":"cluster_status"})");
        auto reply = c->next_of_type("cluster_status", 20s);
        if (!reply) return false;
        const auto status = json::parse(*reply);
        for (const auto& p : status.find("cluster")->find("peers")->as_array())
            if (p.find("id")->as_string() == peer.to_string()) return p.find("connected")->as_bool();
        return false;
    }
    bool listed(int i, const std::string& needle) {
        auto c = connect(i);
        c->send_text(R"({"type":"list_chats"})");
        auto reply = c->next_of_type("chat_list", 20s);
        return reply && reply->find(needle) != std::string::npos;
    }

    std::array<Node, 2> nodes_;
};

TEST_F(ChatReplicationE2e, AChatTravelsWithItsWorkspaceTranscriptAndContext) {
    const auto ws = nodes_[0].dir->path() / "chat-ws";
    fs::create_directories(ws / "notes");
    std::ofstream(ws / "notes" / "readme.md") << "shared words";
    const auto project = nodes_[0].dir->path() / "project";
    fs::create_directories(project);
    std::ofstream(project / "main.txt") << "only on the first node";

    auto a = connect(0);
    auto b = connect(1);
    a->send_text(R"({"type":"create_chat","title":"Design review","provider":"claude","workspace_kind":"dedicated",)"
                 R"("workspace_dir":)" + toml_quoted(ws.string()) + R"(,"attachments":[{"node_id":")" + nodes_[0].id.to_string() +
                 R"(","path":)" + toml_quoted(project.string()) + R"(,"kind":"dir"}]})");
    auto created = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto id = json::parse(*created).find("chat")->find("id")->as_string();

    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));
    const auto copy = nodes_[1].process->data_dir() / "chat-workspaces" / ("design-review-" + id.substr(0, 8));
    ASSERT_TRUE(wait_until([&] { return fs::exists(copy / "notes" / "readme.md"); }, 30s));
    std::ifstream in(copy / "notes" / "readme.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "shared words");
    EXPECT_TRUE(fs::exists(copy / ".velk" / "instructions.md"));
    // A folder that became a file on the first node becomes one on the second too.
    fs::remove_all(ws / "notes");
    std::ofstream(ws / "notes") << "now a file";
    EXPECT_TRUE(wait_until([&] { return fs::is_regular_file(copy / "notes") && read_file(copy / "notes") == "now a file"; }, 30s))
        << nodes_[1].process->stderr_text();

    a->send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":"hello cluster","files":[]})");
    auto line = b->next([](const WsFrame& f) { return f.data.find("done: hello cluster") != std::string::npos; }, 60s);
    ASSERT_TRUE(line) << "the reply never reached the other node's client";

    // The second node reads the first node's attached file over the cluster.
    b->send_text(R"({"type":"read_chat_context_file","chat_id":")" + id + R"(","path":)" +
                 toml_quoted((project / "main.txt").string()) + "}");
    auto file = b->next_of_type("chat_context_file", 60s);
    ASSERT_TRUE(file);
    EXPECT_NE(file->find("only on the first node"), std::string::npos);
    EXPECT_NE(file->find("\"stale\":false"), std::string::npos);
    // A path that climbs out of the folder is in none of the chat's context: the node holding the
    // folder would read what the ".." leads to (a chat's agent may ask this with its own token).
    std::ofstream(nodes_[0].dir->path() / "outside.txt") << "not attached";
    const std::string climbing = (project / ".." / "outside.txt").string();
    b->send_text(R"({"type":"read_chat_context_file","chat_id":")" + id + R"(","path":)" + toml_quoted(climbing) + "}");
    auto refused = b->next([](const WsFrame& f) {
        auto type = json_field(f.data, "type");
        return type == "chat_context_file" || type == "error";
    }, 60s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_string(refused->data, "message"), climbing + " is not part of this chat's attached context")
        << refused->data;

    a->send_text(R"({"type":"delete_chat","chat_id":")" + id + R"("})");
    ASSERT_TRUE(b->next_of_type("chat_deleted", 30s));
    EXPECT_FALSE(listed(1, id));
}

// A folder of another node attached at creation is listed into this node's cache before the chat
// is announced, so the agent's first turn already sees it.
TEST_F(ChatReplicationE2e, AFolderOfAnotherNodeAttachedAtCreationIsCachedAtOnce) {
    const auto project = nodes_[0].dir->path() / "remote-project";
    fs::create_directories(project / "src");
    std::ofstream(project / "src" / "lib.txt") << "kept on the first node";

    auto b = connect(1);
    b->send_text(R"({"type":"create_chat","title":"Remote context","provider":"claude","workspace_kind":"dedicated",)"
                 R"("workspace_dir":)" + toml_quoted((nodes_[1].dir->path() / "remote-ws").string()) +
                 R"(,"attachments":[{"node_id":")" + nodes_[0].id.to_string() + R"(","path":)" +
                 toml_quoted(project.string()) + R"(,"kind":"dir"}]})");
    auto created = b->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto value = json::parse(*created);
    const auto* chat = value.find("chat");
    const auto id = chat->find("id")->as_string();
    const auto attachment = chat->find("attachments")->as_array().at(0).find("id")->as_string();

    const auto tree = nodes_[1].process->data_dir() / "chat-context" / id / attachment / "tree.json";
    ASSERT_TRUE(fs::exists(tree)) << "the attachment was not fetched when the chat was created";
    std::ifstream in(tree);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("lib.txt"), std::string::npos);
}

// Streaming deltas are live progress: while a peer reads nothing, the deltas it cannot take are
// dropped and it keeps its link (a stored line it cannot take would cost the link).
TEST_F(ChatReplicationE2e, APeerThatStopsReadingMissesDeltasButKeepsItsLink) {
    auto a = connect(0);
    auto b = connect(1);
    a->send_text(R"({"type":"create_chat","title":"Flood","provider":"claude","workspace_kind":"dedicated",)"
                 R"("workspace_dir":)" + toml_quoted((nodes_[0].dir->path() / "flood-ws").string()) + "}");
    auto created = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto created_value = json::parse(*created);
    const auto id = created_value.find("chat")->find("id")->as_string();
    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));

    // A first turn, so the agent streams at once when the peer stops reading: its queue fills
    // well within the time a peer that says nothing keeps its link.
    a->send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":"warm","files":[]})");
    ASSERT_TRUE(a->next([](const WsFrame& f) { return f.data.find("done: warm") != std::string::npos; }, 60s));

    const auto release = nodes_[0].dir->path() / "release";
    auto& first = *nodes_[0].process;
    nodes_[1].process->signal(SIGSTOP);
    a->send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":)" + toml_quoted("flood " + release.string()) +
                 R"(,"files":[]})");
    // Every delta reaches this client too: it is not kept listening through the flood.
    ASSERT_TRUE(a->next([](const WsFrame& f) { return f.data.find(R"(\"text\":\"f)") != std::string::npos; }, 60s));
    a.reset();
    const bool dropped = wait_until([&] { return first.stderr_text().find("dropping lossy peer message: outbound channel full") != std::string::npos; }, 120s);
    // A link's gauge counts a peer heard from within the last 2 s, which this one is not: the
    // link itself is what it keeps.
    const bool linked = links_to(0, nodes_[1].id);
    const auto log = first.stderr_text();
    nodes_[1].process->signal(SIGCONT);
    if (!dropped) std::ofstream(release) << "go";
    ASSERT_TRUE(dropped) << "the peer's queue never filled";
    EXPECT_EQ(log.find("critical broadcast message dropped"), std::string::npos);
    EXPECT_EQ(log.find("peer disconnected for overload"), std::string::npos);
    // Unless the peer's own silence ended it: on a busy host the queue can fill only after the
    // 4 s a peer that says nothing keeps its link.
    const bool silent = log.find("peer link silent past its liveness limit - closing it as dead peer=" +
                                 nodes_[1].id.to_string()) != std::string::npos;
    EXPECT_TRUE(linked || silent);
    // Once it reads again (on a new link if its silence cost it the old one), the peer shows the
    // flood's deltas to its clients.
    EXPECT_TRUE(b->next([](const WsFrame& f) { return f.data.find(R"(\"text\":\"f)") != std::string::npos; }, 60s));
    std::ofstream(release) << "go";
    // The reply ends and is stored on the first node.
    EXPECT_TRUE(wait_until(
        [&] {
            auto c = connect(0);
            c->send_text(R"({"type":"open_chat","chat_id":")" + id + R"("})");
            auto history = c->next_of_type("chat_history", 20s);
            return history && history->find("done: flood") != std::string::npos;
        },
        120s));
    EXPECT_TRUE(wait_until([&] { return peers_connected(*nodes_[1].process) == 1; }, 60s));
}

// The second node runs its chats as an account of its own (root only: the test makes it).
class ChatReplicationRunAsE2e : public ChatReplicationE2e {
protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("r", why, LocalAccount::Home::made());
        if (!account_) GTEST_SKIP() << why;
        user_ = account_->name();
        fs::permissions(nodes_[1].dir->path(), fs::perms::all);
        ChatReplicationE2e::SetUp();
    }
    void TearDown() override {
        ChatReplicationE2e::TearDown();
        for (auto& n : nodes_) n.process.reset();
        account_.reset();
    }
    std::string node_config(int i) override { return i == 1 ? "default_session_user = " + test::toml_quoted(user_) + "\n" : ""; }

    std::unique_ptr<LocalAccount> account_;
    std::string user_;
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second node moves the chat's workspace into its run-as account's home; what the first
// node changes later is written there as that account, never as the daemon.
TEST_F(ChatReplicationRunAsE2e, PeerWorkspaceChangesBelongToTheRunAsUser) {
    const auto ws = nodes_[0].dir->path() / "shared-ws";
    auto a = connect(0);
    a->send_text(R"({"type":"create_chat","title":"Shared","provider":"claude","workspace_kind":"dedicated",)"
                 R"("workspace_dir":)" + toml_quoted(ws.string()) + "}");
    auto created = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto id = json::parse(*created).find("chat")->find("id")->as_string();
    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));

    auto b = connect(1);
    b->send_text(R"({"type":"open_chat","chat_id":")" + id + R"("})");
    auto opened = b->next_of_type("chat_history", 60s);
    ASSERT_TRUE(opened) << "the second node did not open the chat";
    const fs::path moved = json::parse(*opened).find("chat")->find("workspace_dir")->as_string();
    ASSERT_EQ(moved.parent_path(), fs::path("/home") / user_ / "velk-chats");

    // A file both nodes have, and a new one in a new folder.
    std::ofstream(ws / ".velk" / "instructions.md") << "changed on the first node";
    fs::create_directories(ws / "fresh");
    std::ofstream(ws / "fresh" / "new.md") << "new on the first node";
    ASSERT_TRUE(wait_until(
        [&] {
            return file_text(moved / "fresh" / "new.md") == "new on the first node" &&
                   file_text(moved / ".velk" / "instructions.md") == "changed on the first node";
        },
        60s))
        << "the change never reached the moved workspace";
    const auto uid = ::getpwnam(user_.c_str())->pw_uid;
    for (const auto& p : {moved / "fresh", moved / "fresh" / "new.md", moved / ".velk" / "instructions.md"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, uid) << p;
    }
}

// The environment of a process of `uid` whose environment sets `name` to `value`, as root reads it.
std::optional<std::map<std::string, std::string>> environment_with(const std::string& name, const std::string& value, uid_t uid) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        std::map<std::string, std::string> env;
        for (std::string entry; std::getline(in, entry, '\0');)
            if (auto eq = entry.find('='); eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        if (auto v = env.find(name); v != env.end() && v->second == value) return env;
    }
    return std::nullopt;
}

// The second node's chat agent runs as its account and reads a folder the first node holds:
// the first node reads and lists it for that agent with the account's rights there, and follows
// no link the folder holds. Its own root-only file, /etc/shadow, its configuration (the daemon's
// and the cluster's tokens) and the names in a root-only folder stay out of reach, as they are
// for the account's own node.
TEST_F(ChatReplicationRunAsE2e, AFolderOfAnotherNodeIsReadWithTheChatAccountsRightsThere) {
    fs::permissions(nodes_[0].dir->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto shared = nodes_[0].dir->path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    std::ofstream(shared / "plan.md") << "the plan";
    std::ofstream(shared / "secret") << "root's own";
    fs::permissions(shared / "secret", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("/etc/shadow", shared / "shadow");
    fs::create_symlink(nodes_[0].process->config_path(), shared / "config");
    fs::create_directories(shared / "private");
    std::ofstream(shared / "private" / "root-only-name.md") << "root's own";
    fs::permissions(shared / "private", fs::perms::owner_all);

    auto b = connect(1);
    b->send_text(R"({"type":"create_chat","title":"Remote folder","provider":"claude","workspace_kind":"dedicated",)"
                 R"("attachments":[{"node_id":")" + nodes_[0].id.to_string() + R"(","path":)" + toml_quoted(shared.string()) +
                 R"(,"kind":"dir"}],"workspace_dir":)" + toml_quoted((nodes_[1].dir->path() / "remote-ws").string()) + "}");
    auto created = b->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto id = json::parse(*created).find("chat")->find("id")->as_string();
    ASSERT_TRUE(wait_until([&] { return listed(0, id); }, 30s));
    b->send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":"hello","files":[]})");
    ASSERT_TRUE(b->next([](const WsFrame& f) { return f.data.find("done: hello") != std::string::npos; }, 60s));
    std::optional<std::map<std::string, std::string>> agent;
    ASSERT_TRUE(wait_until([&] { return (agent = environment_with("VELK_CHAT_ID", id, ::getpwnam(user_.c_str())->pw_uid)).has_value(); }, 60s));

    // The agent's own token, on its own node.
    WsTestClient scoped(nodes_[1].process->port(), Scripted{});
    ASSERT_EQ(json_member(scoped.auth(agent->at("VELK_TOKEN")), "success"), "true");
    auto read = [&](const std::string& name) {
        scoped.send_text(R"({"type":"read_chat_context_file","chat_id":")" + id + R"(","path":)" +
                         toml_quoted((shared / name).string()) + R"(,"node_id":")" + nodes_[0].id.to_string() + "\"}");
        auto reply = scoped.next([](const WsFrame& f) {
            const auto type = json_field(f.data, "type");
            return type == "chat_context_file" || type == "error";
        }, 60s);
        return reply ? reply->data : std::string("<no reply>");
    };
    EXPECT_EQ(json_field(read("plan.md"), "content"), "the plan");
    struct Case {
        std::string name, refusal;
    };
    for (const auto& c : {Case{"secret", "Permission denied"}, Case{"shadow", "a symbolic link on the path was not followed"},
                          Case{"config", "a symbolic link on the path was not followed"}}) {
        const auto reply = read(c.name);
        EXPECT_EQ(json_field(reply, "type"), "error") << c.name << ": " << reply;
        EXPECT_NE(reply.find(c.refusal), std::string::npos) << c.name << ": " << reply;
        for (const auto& leak : {std::string("root's own"), std::string("root:"), kTestToken, kTestClusterToken})
            EXPECT_EQ(reply.find(leak), std::string::npos) << c.name << ": " << reply;
    }

    scoped.send_text(R"({"type":"list_chat_context","chat_id":")" + id + "\"}");
    auto listing = scoped.next([](const WsFrame& f) {
        const auto type = json_field(f.data, "type");
        return type == "chat_context_listing" || type == "error";
    }, 60s);
    ASSERT_TRUE(listing);
    EXPECT_NE(listing->data.find(toml_quoted((shared / "plan.md").string())), std::string::npos) << listing->data;
    EXPECT_EQ(listing->data.find("root-only-name"), std::string::npos) << listing->data;
}

// A cluster of `nodes` whose chats run the stand-in agent.
TestCluster::Options chat_cluster(int nodes) {
    TestCluster::Options o;
    o.nodes = nodes;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    o.extra_config = "[agents.claude]\nbin = " + toml_quoted(kStandIn) + "\n";
    return o;
}

// A chat made on node i, in a workspace folder named after its title; its id, or "" when refused.
std::string create_chat(TestCluster& cluster, int i, const std::string& title) {
    auto c = cluster.client(i);
    const auto ws = cluster.node(i).dir->path() / title;
    fs::create_directories(ws);
    c->send_text(R"({"type":"create_chat","title":)" + toml_quoted(title) +
                 R"(,"provider":"claude","workspace_kind":"dedicated","workspace_dir":)" + toml_quoted(ws.string()) + "}");
    auto created = c->next_of_type("chat_created", 60s);
    return created ? json::parse(*created).find("chat")->find("id")->as_string() : std::string();
}

// What a node makes before its first member links (a chat, an SSH connection, an agent document)
// replicates as what it makes after: the member that links later lists it all.
TEST(ChatReplicationBeforeFirstLinkE2e, WhatANodeMadeBeforeAnyMemberLinkedReplicates) {
    auto o = chat_cluster(2);
    o.peers_of = {{}, {0}};
    TestCluster cluster(o);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));

    auto a = cluster.client(0);
    const auto ws = cluster.node(0).dir->path() / "early-ws";
    fs::create_directories(ws);
    a->send_text(R"({"type":"create_chat","title":"Early","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                 toml_quoted(ws.string()) + R"(,"attachments":[]})");
    auto created = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created);
    const auto chat = json::parse(*created).find("chat")->find("id")->as_string();
    const std::string ssh = Uuid::new_v4().to_string();
    a->send_text(R"({"type":"save_ssh_connection","connection":{"id":")" + ssh +
                 R"(","name":"early","host":"127.0.0.1","port":22,"username":"nobody","auth":{"method":"agent"},)"
                 R"("extra_args":[],"created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"}})");
    ASSERT_TRUE(a->next_of_type("ssh_connection_saved", 30s));
    const std::string doc = Uuid::new_v4().to_string();
    a->send_text(R"({"type":"save_agent_doc","doc":{"id":")" + doc + R"(","scope":{"kind":"project","project_id":")" + doc +
                 R"("},"targets":[{"key":"claude","rel_path":"CLAUDE.md","content":"x","enabled":true}],)"
                 R"("created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z"}})");
    ASSERT_TRUE(a->next_of_type("agent_doc_saved", 30s));

    cluster.start(1);
    ASSERT_TRUE(cluster.wait_healthy(1));
    ASSERT_TRUE(cluster.wait_linked(60s));
    const std::vector<std::tuple<std::string, std::string, std::string>> kinds{
        {R"({"type":"list_chats"})", "chat_list", chat},
        {R"({"type":"list_ssh_connections"})", "ssh_connections", ssh},
        {R"({"type":"list_agent_docs"})", "agent_docs", doc}};
    for (const auto& [request, type, id] : kinds)
        EXPECT_TRUE(wait_until(
            [&] {
                auto b = cluster.client(1);
                b->send_text(request);
                auto reply = b->next_of_type(type, 20s);
                return reply && reply->find(id) != std::string::npos;
            },
            30s))
            << type;
}

// A peer's snapshot mostly repeats the chats held here: one that changes none of them tells this
// node's clients nothing (before, every snapshot stored each chat again and sent every client the
// whole list).
TEST(ChatSnapshotE2e, ASnapshotThatChangesNoChatTellsClientsNothing) {
    TestCluster cluster(chat_cluster(3));
    cluster.start(1);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0) && cluster.wait_healthy(1));
    ASSERT_TRUE(cluster.wait_peers(0, 1) && cluster.wait_peers(1, 1));

    const auto chat = create_chat(cluster, 0, "held");
    ASSERT_FALSE(chat.empty());
    auto b = cluster.client(1);
    ASSERT_TRUE(wait_until(
        [&] {
            auto c = cluster.client(1);
            c->send_text(R"({"type":"list_chats"})");
            auto reply = c->next_of_type("chat_list", 20s);
            return reply && reply->find(chat) != std::string::npos;
        },
        30s));

    // A third member links: B applies its snapshot, which holds nothing new for B.
    auto applied = [&] {
        const auto log = cluster.process(1).stderr_text();
        std::size_t n = 0;
        for (auto at = log.find("snapshot: persisted cluster state to local DB"); at != std::string::npos;
             at = log.find("snapshot: persisted cluster state to local DB", at + 1))
            ++n;
        return n;
    };
    const auto before = applied();
    cluster.start(2);
    ASSERT_TRUE(cluster.wait_healthy(2));
    ASSERT_TRUE(wait_until([&] { return applied() > before; }, 60s));
    // Chat changes reach B's clients in order, so a rename on B after it comes behind anything the
    // snapshot told them; no later copy from a peer changes the chat B renamed last.
    auto renaming = cluster.client(1);
    renaming->send_text(R"({"type":"rename_chat","chat_id":")" + chat + R"(","title":"renamed on B"})");
    ASSERT_TRUE(b->next(
        [](const WsFrame& f) { return json_field(f.data, "type") == "chat_updated" && f.data.find("renamed on B") != std::string::npos; },
        30s));
    EXPECT_EQ(b->count_of_type("chat_list"), 0u);
}

// A peer's copy of a chat is stored apart from the link's other changes: while B writes a chat's
// files, a project A made after it reaches B's list (before, it waited in the link's lane behind
// the chat's files, which take a busy disk up to seconds to write and sync).
TEST(ChatCopyHeldE2e, ALinksOtherChangesDoNotWaitForAChatCopysFiles) {
    const auto release = fs::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
    auto o = chat_cluster(2);
    o.binary = VELKD_TESTING_BINARY;
    o.env["VELKD_TEST_CHAT_COPY_WAITS_FOR"] = release.string();
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    auto lists = [&](int i, const std::string& request, const std::string& type, const std::string& id) {
        auto c = cluster.client(i);
        c->send_text(request);
        auto reply = c->next_of_type(type, 20s);
        return reply && reply->find(id) != std::string::npos;
    };

    const auto chat = create_chat(cluster, 0, "copied");
    ASSERT_FALSE(chat.empty());
    auto a = cluster.client(0);
    const auto dir = cluster.node(0).dir->path() / "later-project";
    fs::create_directories(dir);
    a->send_text(R"({"type":"create_project","name":"later","working_dir":)" + toml_quoted(dir.string()) + "}");
    auto project = a->next_of_type("project_created", 30s);
    ASSERT_TRUE(project);
    const auto project_id = json::parse(*project).find("project")->find("id")->as_string();

    const bool listed = wait_until([&] { return lists(1, R"({"type":"list_projects"})", "project_list", project_id); }, 30s);
    const bool chat_held = !lists(1, R"({"type":"list_chats"})", "chat_list", chat);
    std::ofstream(release).put('\n');
    EXPECT_TRUE(listed) << "B's list lacks the project while it stores the chat";
    EXPECT_TRUE(chat_held);
    EXPECT_TRUE(wait_until([&] { return lists(1, R"({"type":"list_chats"})", "chat_list", chat); }, 30s));
    fs::remove(release);
}

// A deletes a chat while B renames it: the deletion waits once the chat has left A's database
// (a seam of the test build), and B's rename reaches A meanwhile, as a peer's snapshot made before
// the deletion would.
class ChatRemovalHeldE2e : public ::testing::Test {
protected:
    void SetUp() override {
        auto o = chat_cluster(2);
        o.binary = VELKD_TESTING_BINARY;
        o.env["VELKD_TEST_CHAT_DELETE_WAITS_FOR"] = release_.string();
        cluster_ = std::make_unique<TestCluster>(o);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override { fs::remove(release_); }

    bool listed(int i, const std::string& id) {
        auto c = cluster_->client(i);
        c->send_text(R"({"type":"list_chats"})");
        auto reply = c->next_of_type("chat_list", 20s);
        return reply && reply->find(id) != std::string::npos;
    }
    std::string create(int i, const std::string& title) { return create_chat(*cluster_, i, title); }
    // A's deletion of a chat it made, held until A has taken B's rename of it; the chat's id.
    std::string delete_on_a_while_b_renames() {
        const std::string chat = create(0, "doomed");
        EXPECT_FALSE(chat.empty());
        EXPECT_TRUE(wait_until([&] { return listed(1, chat); }, 30s));
        a_ = cluster_->client(0);
        a_->send_text(R"({"type":"delete_chat","chat_id":")" + chat + R"("})");
        // Held: the chat has left A's database.
        EXPECT_TRUE(wait_until([&] { return !listed(0, chat); }, 30s));
        auto b = cluster_->client(1);
        b->send_text(R"({"type":"rename_chat","chat_id":")" + chat + R"(","title":"renamed on B"})");
        EXPECT_TRUE(b->next([](const WsFrame& f) { return f.data.find("renamed on B") != std::string::npos; }, 30s));
        // B's changes reach A in order: once A lists the chat B made next, it has taken the rename.
        const std::string after = create(1, "after");
        EXPECT_FALSE(after.empty());
        EXPECT_TRUE(wait_until([&] { return listed(0, after); }, 30s));
        return chat;
    }
    // Lets A's deletion go on; whether it was answered.
    bool release() {
        std::ofstream(release_).put('\n');
        return a_->next_of_type("chat_deleted", 30s).has_value();
    }

    const fs::path release_ = fs::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
    std::unique_ptr<TestCluster> cluster_;
    std::unique_ptr<WsTestClient> a_;
};

// Neither node lists the chat once the deletion is answered: before, A stored B's copy in the
// moment between deleting the chat's rows and saving its tombstone, and listed it for good (until
// a link's next snapshot), while B dropped it.
TEST_F(ChatRemovalHeldE2e, ACopyArrivingWhileAChatIsDeletedDoesNotBringItBack) {
    const std::string chat = delete_on_a_while_b_renames();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(release());
    EXPECT_TRUE(wait_until([&] { return !listed(0, chat) && !listed(1, chat); }, 30s))
        << "A lists it: " << listed(0, chat) << ", B lists it: " << listed(1, chat);
}

// The copy A refuses for its tombstone leaves no workspace folder in A's data directory: before,
// its files were written there first and stayed for good.
TEST_F(ChatRemovalHeldE2e, ACopyOfAChatRemovedHereWritesNothingToDisk) {
    const std::string chat = delete_on_a_while_b_renames();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(release());
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(cluster_->process(0).data_dir() / "chat-workspaces"))
        if (e.path().filename().string().find(chat.substr(0, 8)) != std::string::npos)
            copies.push_back(e.path().filename().string());
    EXPECT_TRUE(copies.empty()) << copies.front();
}

}  // namespace
}  // namespace velk::test
