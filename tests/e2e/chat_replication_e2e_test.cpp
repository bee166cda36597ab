// Two real velkd processes in one cluster: a chat made on one node appears on the other with its
// workspace written into that node's own folder, its transcript lines reach the other node's
// clients, a file attached on the first node is read from the second, and deletion travels.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/local_account.hpp"
#include "support/reachable_programs.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// A cluster of `nodes` whose chats run the stand-in agent.
TestCluster::Options chat_cluster(int nodes) {
    TestCluster::Options o;
    o.nodes = nodes;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    o.extra_config = "[agents.claude]\nbin = " + toml_quoted(kStandIn) + "\n";
    return o;
}

// A dedicated chat titled `title` in `workspace` (the node's own folder when none), attaching `attachments`.
cm::CreateChat chat_request(const std::string& title, const std::optional<fs::path>& workspace,
                            std::vector<wire::ChatAttachmentInput> attachments = {}) {
    cm::CreateChat m;
    m.title = title;
    m.provider = wire::AgentProvider::Claude;
    m.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    if (workspace) m.workspace_dir = workspace->string();
    m.attachments = std::move(attachments);
    return m;
}

// The folder `path` of node `node`, as an attachment.
wire::ChatAttachmentInput folder_of(const Uuid& node, const fs::path& path) {
    wire::ChatAttachmentInput a;
    a.node_id = node;
    a.path = path.string();
    a.kind = wire::ChatAttachmentKind::Dir;
    return a;
}

cm::SendChatMessage chat_message(const Uuid& chat, const std::string& text) {
    cm::SendChatMessage m;
    m.chat_id = chat;
    m.text = text;
    return m;
}

// Whether one of the lines of a transcript push of `chat` that `c` receives holds `needle`.
bool pushed_line(TypedClient& c, const Uuid& chat, const std::string& needle, std::chrono::seconds deadline = 60s) {
    return c
        .next<sm::ChatHistory>(
            [&](const sm::ChatHistory& h) {
                return h.chat.id == chat && std::any_of(h.lines.begin(), h.lines.end(), [&](const std::string& l) {
                           return l.find(needle) != std::string::npos;
                       });
            },
            deadline)
        .has_value();
}

bool lists_chat(TypedClient& c, const Uuid& chat) {
    c.send(wire::ClientMessage(wire::ClientMessage::Kind::ListChats));
    auto list = c.next<sm::ChatList>({}, 20s);
    return list &&
           std::any_of(list->chats.begin(), list->chats.end(), [&](const wire::ChatInfo& i) { return i.id == chat; });
}

// The reply to a request of a chat's context: the one asked for or the error in its place.
std::optional<wire::ServerMessage> context_reply(TypedClient& c, wire::ServerMessage::Kind kind) {
    return c.next_matching(
        [&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == wire::ServerMessage::Kind::Error; },
        60s);
}

class ChatReplicationE2e : public ::testing::Test {
protected:
    void SetUp() override {
        auto o = chat_cluster(2);
        prepare(o);
        // Top-level keys first: the agent's section closes the top level.
        o.node_config = {node_config(0) + o.extra_config, node_config(1) + o.extra_config};
        o.extra_config.clear();
        // Dropped live deltas are logged at debug level.
        o.env["SPDLOG_LEVEL"] = "info,velk_daemon::cluster::transport=debug";
        cluster_ = std::make_unique<TestCluster>(o);
        before_start(*cluster_);
        ASSERT_TRUE(cluster_->start_all());
    }
    // What a suite changes of the cluster's options before it starts.
    virtual void prepare(TestCluster::Options&) {}
    // Top-level configuration of node `i`.
    virtual std::string node_config(int) { return ""; }
    virtual void before_start(TestCluster&) {}
    TestCluster::Node& node(int i) { return cluster_->node(i); }
    VelkdProcess& process(int i) { return cluster_->process(i); }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_->typed_client(i); }
    // Whether node i's cluster status lists a link to `peer`.
    bool links_to(int i, const Uuid& peer) {
        auto c = connect(i);
        c->send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
        auto status = c->next<sm::ClusterStatus>({}, 20s);
        if (!status) return false;
        for (const auto& p : status->cluster.peers)
            if (p.id == peer) return p.connected;
        return false;
    }
    bool listed(int i, const Uuid& chat) { return lists_chat(*connect(i), chat); }
    // A chat made through `c`; its id, or nil with a test failure.
    static Uuid create(TypedClient& c, const cm::CreateChat& request) {
        c.send(request);
        auto created = c.next<sm::ChatCreated>({}, 60s);
        EXPECT_TRUE(created) << "no chat_created";
        return created ? created->chat.id : Uuid::nil();
    }

    std::unique_ptr<TestCluster> cluster_;
};

TEST_F(ChatReplicationE2e, AChatTravelsWithItsWorkspaceTranscriptAndContext) {
    const auto ws = node(0).dir->path() / "chat-ws";
    fs::create_directories(ws / "notes");
    std::ofstream(ws / "notes" / "readme.md") << "shared words";
    const auto project = node(0).dir->path() / "project";
    fs::create_directories(project);
    std::ofstream(project / "main.txt") << "only on the first node";

    auto a = connect(0);
    auto b = connect(1);
    const Uuid id = create(*a, chat_request("Design review", ws, {folder_of(node(0).id, project)}));
    ASSERT_FALSE(id.is_nil());

    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));
    const auto copy = process(1).data_dir() / "chat-workspaces" / ("design-review-" + id.to_string().substr(0, 8));
    ASSERT_TRUE(wait_until([&] { return fs::exists(copy / "notes" / "readme.md"); }, 30s));
    std::ifstream in(copy / "notes" / "readme.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "shared words");
    EXPECT_TRUE(fs::exists(copy / ".velk" / "instructions.md"));
    // A folder that became a file on the first node becomes one on the second too.
    fs::remove_all(ws / "notes");
    std::ofstream(ws / "notes") << "now a file";
    EXPECT_TRUE(wait_until(
        [&] { return fs::is_regular_file(copy / "notes") && read_file(copy / "notes") == "now a file"; }, 30s))
        << process(1).stderr_text();

    a->send(chat_message(id, "hello cluster"));
    ASSERT_TRUE(pushed_line(*b, id, "done: hello cluster")) << "the reply never reached the other node's client";

    // The second node reads the first node's attached file over the cluster.
    cm::ReadChatContextFile read;
    read.chat_id = id;
    read.path = (project / "main.txt").string();
    b->send(read);
    auto file = b->next<sm::ChatContextFile>({}, 60s);
    ASSERT_TRUE(file);
    EXPECT_NE(file->content.find("only on the first node"), std::string::npos);
    EXPECT_FALSE(file->stale);
    // A path that climbs out of the folder is in none of the chat's context: the node holding the
    // folder would read what the ".." leads to (a chat's agent may ask this with its own token).
    std::ofstream(node(0).dir->path() / "outside.txt") << "not attached";
    const std::string climbing = (project / ".." / "outside.txt").string();
    read.path = climbing;
    b->send(read);
    auto refused = context_reply(*b, wire::ServerMessage::Kind::ChatContextFile);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->get_if<sm::Error>()) << wire::serialize_server_message(*refused);
    EXPECT_EQ(refused->get_if<sm::Error>()->message, climbing + " is not part of this chat's attached context");

    a->send(cm::DeleteChat{id});
    ASSERT_TRUE(b->next<sm::ChatDeleted>({}, 30s));
    EXPECT_FALSE(listed(1, id));
}

// A folder of another node attached at creation is listed into this node's cache before the chat
// is announced, so the agent's first turn already sees it.
TEST_F(ChatReplicationE2e, AFolderOfAnotherNodeAttachedAtCreationIsCachedAtOnce) {
    const auto project = node(0).dir->path() / "remote-project";
    fs::create_directories(project / "src");
    std::ofstream(project / "src" / "lib.txt") << "kept on the first node";

    auto b = connect(1);
    b->send(chat_request("Remote context", node(1).dir->path() / "remote-ws", {folder_of(node(0).id, project)}));
    auto created = b->next<sm::ChatCreated>({}, 60s);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->chat.attachments.size(), 1u);
    const auto id = created->chat.id.to_string();
    const auto attachment = created->chat.attachments.at(0).id.to_string();

    const auto tree = process(1).data_dir() / "chat-context" / id / attachment / "tree.json";
    ASSERT_TRUE(fs::exists(tree)) << "the attachment was not fetched when the chat was created";
    std::ifstream in(tree);
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}).find("lib.txt"), std::string::npos);
}

// Streaming deltas are live progress: while a peer reads nothing, the deltas it cannot take are
// dropped and it keeps its link (a stored line it cannot take would cost the link).
TEST_F(ChatReplicationE2e, APeerThatStopsReadingMissesDeltasButKeepsItsLink) {
    auto a = connect(0);
    auto b = connect(1);
    const Uuid id = create(*a, chat_request("Flood", node(0).dir->path() / "flood-ws"));
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));

    // A first turn, so the agent streams at once when the peer stops reading: its queue fills
    // well within the time a peer that says nothing keeps its link.
    a->send(chat_message(id, "warm"));
    ASSERT_TRUE(pushed_line(*a, id, "done: warm"));

    const auto release = node(0).dir->path() / "release";
    auto& first = process(0);
    process(1).signal(SIGSTOP);
    // Deltas of 16 KB: the socket buffers between the nodes take a few hundred of them, not the
    // tens of thousands of short ones a loaded host took minutes to stream.
    a->send(chat_message(id, "flood " + release.string() + " 16384"));
    // Every delta reaches this client too: it is not kept listening through the flood.
    const std::string delta = R"("text":"f)";
    ASSERT_TRUE(pushed_line(*a, id, delta));
    a.reset();
    const bool dropped = wait_until(
        [&] {
            return first.stderr_text().find("dropping lossy peer message: outbound channel full") != std::string::npos;
        },
        120s);
    // A link's gauge counts a peer heard from within the last 2 s, which this one is not: the
    // link itself is what it keeps.
    const bool linked = links_to(0, node(1).id);
    const auto log = first.stderr_text();
    process(1).signal(SIGCONT);
    if (!dropped) std::ofstream(release) << "go";
    ASSERT_TRUE(dropped) << "the peer's queue never filled";
    EXPECT_EQ(log.find("critical broadcast message dropped"), std::string::npos);
    EXPECT_EQ(log.find("peer disconnected for overload"), std::string::npos);
    // Unless the peer's own silence ended it: on a busy host the queue can fill only after the
    // 4 s a peer that says nothing keeps its link.
    const bool silent = log.find("peer link silent past its liveness limit - closing it as dead peer=" +
                                 node(1).id.to_string()) != std::string::npos;
    EXPECT_TRUE(linked || silent);
    // Once it reads again (on a new link if its silence cost it the old one), the peer shows the
    // flood's deltas to its clients.
    EXPECT_TRUE(pushed_line(*b, id, delta));
    std::ofstream(release) << "go";
    // The reply ends and is stored on the first node.
    EXPECT_TRUE(wait_until(
        [&] {
            auto c = connect(0);
            c->send(cm::OpenChat{id});
            auto history = c->next<sm::ChatHistory>([&](const sm::ChatHistory& h) { return h.chat.id == id; }, 20s);
            return history && std::any_of(history->lines.begin(), history->lines.end(), [](const std::string& l) {
                       return l.find("done: flood") != std::string::npos;
                   });
        },
        120s));
    EXPECT_TRUE(wait_until([&] { return cluster_->peers_connected(1) == 1; }, 60s));
}

// The second node runs its chats as an account of its own (root only: the test makes it).
class ChatReplicationRunAsE2e : public ChatReplicationE2e {
protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("r", why, LocalAccount::Home::made());
        if (!account_) GTEST_SKIP() << why;
        user_ = account_->name();
        if (auto out = unreachable_by_others(programs_dir_.path().parent_path()); !out.empty())
            GTEST_SKIP() << "a chat agent of another account needs a directory it reaches: " << out;
        programs_ = copy_programs_for_other_accounts(programs_dir_.path());
        ChatReplicationE2e::SetUp();
    }
    // The daemons and their agent run from copies the account reaches.
    void prepare(TestCluster::Options& o) override {
        o.binary = programs_.daemon.string();
        o.extra_config = "[agents.claude]\nbin = " + toml_quoted(programs_.stand_in.string()) + "\n";
    }
    void TearDown() override {
        cluster_.reset();
        account_.reset();
    }
    std::string node_config(int i) override {
        return i == 1 ? "default_session_user = " + test::toml_quoted(user_) + "\n" : "";
    }
    void before_start(TestCluster& cluster) override { open_installation_as_tmp(cluster.node(1).dir->path()); }

    std::unique_ptr<LocalAccount> account_;
    std::string user_;
    TempDir programs_dir_;
    ReachablePrograms programs_;
};

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second node moves the chat's workspace into its run-as account's home; what the first
// node changes later is written there as that account, never as the daemon.
TEST_F(ChatReplicationRunAsE2e, PeerWorkspaceChangesBelongToTheRunAsUser) {
    const auto ws = node(0).dir->path() / "shared-ws";
    auto a = connect(0);
    const Uuid id = create(*a, chat_request("Shared", ws));
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return listed(1, id); }, 30s));

    auto b = connect(1);
    b->send(cm::OpenChat{id});
    auto opened = b->next<sm::ChatHistory>([&](const sm::ChatHistory& h) { return h.chat.id == id; }, 60s);
    ASSERT_TRUE(opened) << "the second node did not open the chat";
    const fs::path moved = opened->chat.workspace_dir;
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
std::optional<std::map<std::string, std::string>> environment_with(const std::string& name, const std::string& value,
                                                                   uid_t uid) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        std::map<std::string, std::string> env;
        for (std::string entry; std::getline(in, entry, '\0');)
            if (auto eq = entry.find('='); eq != std::string::npos)
                env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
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
    fs::permissions(node(0).dir->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const auto shared = node(0).dir->path() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all);
    std::ofstream(shared / "plan.md") << "the plan";
    std::ofstream(shared / "secret") << "root's own";
    fs::permissions(shared / "secret", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink("/etc/shadow", shared / "shadow");
    fs::create_symlink(process(0).config_path(), shared / "config");
    fs::create_directories(shared / "private");
    std::ofstream(shared / "private" / "root-only-name.md") << "root's own";
    fs::permissions(shared / "private", fs::perms::owner_all);

    auto b = connect(1);
    const Uuid id =
        create(*b, chat_request("Remote folder", node(1).dir->path() / "remote-ws", {folder_of(node(0).id, shared)}));
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return listed(0, id); }, 30s));
    b->send(chat_message(id, "hello"));
    ASSERT_TRUE(pushed_line(*b, id, "done: hello"));
    std::optional<std::map<std::string, std::string>> agent;
    ASSERT_TRUE(wait_until(
        [&] {
            agent = environment_with("VELK_CHAT_ID", id.to_string(), ::getpwnam(user_.c_str())->pw_uid);
            return agent.has_value();
        },
        60s));

    // The agent's own token, on its own node.
    TypedClient scoped(process(1).port(), Scripted{});
    cm::Auth auth;
    auth.token = agent->at("VELK_TOKEN");
    auto authenticated = scoped.auth(auth);
    ASSERT_TRUE(authenticated && authenticated->success);
    // The reply to a read of `name` in the shared folder (the file, or the error in its place).
    auto read = [&](const std::string& name) {
        cm::ReadChatContextFile m;
        m.chat_id = id;
        m.path = (shared / name).string();
        m.node_id = node(0).id;
        scoped.send(m);
        return context_reply(scoped, wire::ServerMessage::Kind::ChatContextFile);
    };
    auto plan = read("plan.md");
    ASSERT_TRUE(plan && plan->get_if<sm::ChatContextFile>())
        << (plan ? wire::serialize_server_message(*plan) : "no reply");
    EXPECT_EQ(plan->get_if<sm::ChatContextFile>()->content, "the plan");
    struct Case {
        std::string name, refusal;
    };
    for (const auto& c :
         {Case{"secret", "Permission denied"}, Case{"shadow", "a symbolic link on the path was not followed"},
          Case{"config", "a symbolic link on the path was not followed"}}) {
        const auto reply = read(c.name);
        ASSERT_TRUE(reply) << c.name << ": no reply";
        // Re-encoded (the frame itself, as decoding is strict): what no field of it may hold.
        const auto text = wire::serialize_server_message(*reply);
        const auto* error = reply->get_if<sm::Error>();
        ASSERT_TRUE(error) << c.name << ": " << text;
        EXPECT_NE(error->message.find(c.refusal), std::string::npos) << c.name << ": " << text;
        for (const auto& leak : {std::string("root's own"), std::string("root:"), kTestToken, kTestClusterToken})
            EXPECT_EQ(text.find(leak), std::string::npos) << c.name << ": " << text;
    }

    scoped.send(cm::ListChatContext{id});
    auto listing = context_reply(scoped, wire::ServerMessage::Kind::ChatContextListing);
    ASSERT_TRUE(listing);
    const auto text = wire::serialize_server_message(*listing);
    const auto* entries = listing->get_if<sm::ChatContextListing>();
    ASSERT_TRUE(entries) << text;
    bool plan_listed = false;
    for (const auto& e : entries->entries)
        for (const auto& f : e.files) plan_listed = plan_listed || f.path == (shared / "plan.md").string();
    EXPECT_TRUE(plan_listed) << text;
    EXPECT_EQ(text.find("root-only-name"), std::string::npos) << text;
}

// A chat made on node i, in a workspace folder named after its title; its id, or nil when refused.
Uuid create_chat(TestCluster& cluster, int i, const std::string& title) {
    auto c = cluster.typed_client(i);
    const auto ws = cluster.node(i).dir->path() / title;
    fs::create_directories(ws);
    c->send(chat_request(title, ws));
    auto created = c->next<sm::ChatCreated>({}, 60s);
    return created ? created->chat.id : Uuid::nil();
}

// What a node makes before its first member links (a chat, an SSH connection, an agent document)
// replicates as what it makes after: the member that links later lists it all.
TEST(ChatReplicationBeforeFirstLinkE2e, WhatANodeMadeBeforeAnyMemberLinkedReplicates) {
    auto o = chat_cluster(2);
    o.peers_of = {{}, {0}};
    TestCluster cluster(o);
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));

    auto a = cluster.typed_client(0);
    const auto ws = cluster.node(0).dir->path() / "early-ws";
    fs::create_directories(ws);
    a->send(chat_request("Early", ws));
    auto created = a->next<sm::ChatCreated>({}, 60s);
    ASSERT_TRUE(created);
    const Uuid chat = created->chat.id;
    cm::SaveSshConnection save_ssh;
    save_ssh.connection = ssh_connection("early");
    const Uuid ssh = save_ssh.connection.id;
    a->send(save_ssh);
    ASSERT_TRUE(a->next<sm::SshConnectionSaved>({}, 30s));
    const Uuid doc = Uuid::new_v4();
    const SystemTime long_ago = parse_rfc3339("2020-01-01T00:00:00Z");
    a->send(cm::SaveAgentDoc{wire::AgentDocRecord{doc,
                                                  wire::AgentDocScope{wire::agent_doc_scope::Project{doc}},
                                                  {wire::AgentDocTarget{"claude", "CLAUDE.md", "x", true}},
                                                  long_ago,
                                                  long_ago}});
    ASSERT_TRUE(a->next<sm::AgentDocSaved>({}, 30s));

    cluster.start(1);
    ASSERT_TRUE(cluster.wait_healthy(1));
    ASSERT_TRUE(cluster.wait_linked(60s));
    // Whether node 1 lists what node 0 made, each kind of record asked for by its list.
    auto lists = [&](wire::ClientMessage::Kind request, wire::ServerMessage::Kind reply) {
        auto b = cluster.typed_client(1);
        b->send(wire::ClientMessage(request));
        auto list = b->next(reply, {}, 20s);
        if (!list) return false;
        if (const auto* chats = list->get_if<sm::ChatList>())
            return std::any_of(chats->chats.begin(), chats->chats.end(),
                               [&](const wire::ChatInfo& c) { return c.id == chat; });
        if (const auto* conns = list->get_if<sm::SshConnections>())
            return std::any_of(conns->connections.begin(), conns->connections.end(),
                               [&](const wire::SshConnection& c) { return c.id == ssh; });
        const auto* docs = list->get_if<sm::AgentDocs>();
        return docs && std::any_of(docs->docs.begin(), docs->docs.end(),
                                   [&](const wire::AgentDocRecord& d) { return d.id == doc; });
    };
    using Kind = wire::ClientMessage::Kind;
    using Reply = wire::ServerMessage::Kind;
    for (const auto& [request, reply] :
         std::vector<std::pair<Kind, Reply>>{{Kind::ListChats, Reply::ChatList},
                                             {Kind::ListSshConnections, Reply::SshConnections},
                                             {Kind::ListAgentDocs, Reply::AgentDocs}})
        EXPECT_TRUE(wait_until([&] { return lists(request, reply); }, 30s)) << static_cast<int>(reply);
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
    ASSERT_FALSE(chat.is_nil());
    auto b = cluster.typed_client(1);
    ASSERT_TRUE(wait_until([&] { return lists_chat(*cluster.typed_client(1), chat); }, 30s));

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
    auto renaming = cluster.typed_client(1);
    renaming->send(cm::RenameChat{chat, "renamed on B"});
    ASSERT_TRUE(b->next<sm::ChatUpdated>([](const sm::ChatUpdated& u) { return u.chat.title == "renamed on B"; }, 30s));
    EXPECT_EQ(b->count(wire::ServerMessage::Kind::ChatList), 0u);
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
    auto lists_project = [&](int i, const Uuid& id) {
        auto c = cluster.typed_client(i);
        c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
        auto list = c->next<sm::ProjectList>({}, 20s);
        return list && std::any_of(list->projects.begin(), list->projects.end(),
                                   [&](const wire::Project& p) { return p.id == id; });
    };

    const auto chat = create_chat(cluster, 0, "copied");
    ASSERT_FALSE(chat.is_nil());
    auto a = cluster.typed_client(0);
    const auto dir = cluster.node(0).dir->path() / "later-project";
    fs::create_directories(dir);
    cm::CreateProject create;
    create.name = "later";
    create.working_dir = dir.string();
    a->send(create);
    auto project = a->next<sm::ProjectCreated>({}, 30s);
    ASSERT_TRUE(project);
    const Uuid project_id = project->project.id;

    const bool listed = wait_until([&] { return lists_project(1, project_id); }, 30s);
    const bool chat_held = !lists_chat(*cluster.typed_client(1), chat);
    std::ofstream(release).put('\n');
    EXPECT_TRUE(listed) << "B's list lacks the project while it stores the chat";
    EXPECT_TRUE(chat_held);
    EXPECT_TRUE(wait_until([&] { return lists_chat(*cluster.typed_client(1), chat); }, 30s));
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

    bool listed(int i, const Uuid& id) { return lists_chat(*cluster_->typed_client(i), id); }
    Uuid create(int i, const std::string& title) { return create_chat(*cluster_, i, title); }
    // A's deletion of a chat it made, held until A has taken B's rename of it; the chat's id.
    Uuid delete_on_a_while_b_renames() {
        const Uuid chat = create(0, "doomed");
        EXPECT_FALSE(chat.is_nil());
        EXPECT_TRUE(wait_until([&] { return listed(1, chat); }, 30s));
        a_ = cluster_->typed_client(0);
        a_->send(cm::DeleteChat{chat});
        // Held: the chat has left A's database.
        EXPECT_TRUE(wait_until([&] { return !listed(0, chat); }, 30s));
        auto b = cluster_->typed_client(1);
        b->send(cm::RenameChat{chat, "renamed on B"});
        EXPECT_TRUE(
            b->next<sm::ChatUpdated>([](const sm::ChatUpdated& u) { return u.chat.title == "renamed on B"; }, 30s));
        // B's changes reach A in order: once A lists the chat B made next, it has taken the rename.
        const Uuid after = create(1, "after");
        EXPECT_FALSE(after.is_nil());
        EXPECT_TRUE(wait_until([&] { return listed(0, after); }, 30s));
        return chat;
    }
    // Lets A's deletion go on; whether it was answered.
    bool release() {
        std::ofstream(release_).put('\n');
        return a_->next<sm::ChatDeleted>({}, 30s).has_value();
    }

    const fs::path release_ = fs::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string());
    std::unique_ptr<TestCluster> cluster_;
    std::unique_ptr<TypedClient> a_;
};

// Neither node lists the chat once the deletion is answered: before, A stored B's copy in the
// moment between deleting the chat's rows and saving its tombstone, and listed it for good (until
// a link's next snapshot), while B dropped it.
TEST_F(ChatRemovalHeldE2e, ACopyArrivingWhileAChatIsDeletedDoesNotBringItBack) {
    const Uuid chat = delete_on_a_while_b_renames();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(release());
    EXPECT_TRUE(wait_until([&] { return !listed(0, chat) && !listed(1, chat); }, 30s))
        << "A lists it: " << listed(0, chat) << ", B lists it: " << listed(1, chat);
}

// The copy A refuses for its tombstone leaves no workspace folder in A's data directory: before,
// its files were written there first and stayed for good.
TEST_F(ChatRemovalHeldE2e, ACopyOfAChatRemovedHereWritesNothingToDisk) {
    const Uuid chat = delete_on_a_while_b_renames();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(release());
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(cluster_->process(0).data_dir() / "chat-workspaces"))
        if (e.path().filename().string().find(chat.to_string().substr(0, 8)) != std::string::npos)
            copies.push_back(e.path().filename().string());
    EXPECT_TRUE(copies.empty()) << copies.front();
}

}  // namespace
}  // namespace velk::test
