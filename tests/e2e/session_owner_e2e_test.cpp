// Requests about sessions that a client sends to node A while node B runs them (or should): each
// is served where the session lives and answered to the client that asked, as B's own clients
// are answered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Reply = wire::ServerMessage::Kind;

// Node 1 (B) runs the sessions and leads (the lowest id); node 0 (A) is where the clients ask.
constexpr int kA = 0;
constexpr int kB = 1;

class SessionOwnerE2e : public SharedClusterTest<SessionOwnerE2e> {
protected:
    static void SetUpTestSuite() { start_led_pair(); }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_->logs();
    }

    static std::string dir_of(int i) { return node(i).dir->path().string(); }
    static std::string id_of(int i) { return node(i).id.to_string(); }

    // The next message of `kind` on `c` (a test failure when none comes).
    static wire::ServerMessage next(TypedClient& c, Reply kind, std::chrono::seconds wait = 30s) {
        auto m = c.next(kind, {}, wait);
        EXPECT_TRUE(m) << "no message of kind " << static_cast<int>(kind);
        return m ? std::move(*m) : wire::ServerMessage(Reply::Unknown);
    }
    // A shell session started on node `on` by `c`, named uniquely (`also` adds to the request);
    // its record as created.
    static wire::SessionInfo new_shell(TypedClient& c, int on,
                                       const std::function<void(wire::client_message::NewSession&)>& also = {}) {
        wire::client_message::NewSession m;
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.working_dir = dir_of(on);
        m.name = "owned-" + Uuid::new_v4().to_string();
        if (also) also(m);
        c.send(m);
        auto created = created_session(c, *m.name);
        EXPECT_TRUE(created) << "no session_created for " << *m.name;
        return created ? created->session : wire::SessionInfo{};
    }
    // The session's record in node i's session list, once there is one.
    std::optional<wire::SessionInfo> record(int i, const Uuid& id) {
        auto c = connect_typed(i, "lister");
        c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        auto list = next(*c, Reply::SessionList);
        if (const auto* l = list.get_if<sm::SessionList>())
            for (const auto& s : l->sessions)
                if (s.id == id) return s;
        return std::nullopt;
    }
    // The session's record in the first list a client that connects to node i now is given.
    std::optional<wire::SessionInfo> first_listed(int i, const Uuid& id) {
        auto later = connect_typed(i, "later");
        auto first = next(*later, Reply::SessionList);
        if (const auto* l = first.get_if<sm::SessionList>())
            for (const auto& s : l->sessions)
                if (s.id == id) return s;
        return std::nullopt;
    }
    bool known_on(int i, const Uuid& id) {
        return wait_until([&] { return record(i, id).has_value(); }, 30s);
    }
    static void resize(TypedClient& c, const Uuid& id, int cols) {
        c.send(wire::client_message::ResizePty{id, Uuid::new_v4(), 30, static_cast<std::uint16_t>(cols)});
    }
    // Whether `c` is told that session `id` was killed (among the kills of other sessions).
    static bool told_killed(TypedClient& c, const Uuid& id) {
        return c.next<sm::SessionKilled>([&](const sm::SessionKilled& m) { return m.session_id == id; }).has_value();
    }
    // The session's export as node i's client gets it (or the error in its place).
    static wire::ServerMessage export_of(TypedClient& c, const Uuid& id) {
        c.send(wire::client_message::ExportSession{id});
        auto m = c.next_matching(
            [](const wire::ServerMessage& m) { return m.kind() == Reply::SessionExport || m.kind() == Reply::Error; });
        EXPECT_TRUE(m) << "no answer to export_session";
        return m ? std::move(*m) : wire::ServerMessage(Reply::Unknown);
    }
};

TEST_F(SessionOwnerE2e, ANewSessionOfAProjectRunsOnTheProjectsNode) {
    auto b = connect_typed(kB, "project-maker");
    cm::CreateProject make;
    make.name = "on-b";
    make.working_dir = dir_of(kB);
    make.node_id = id_of(kB);
    b->send(make);
    auto created = next(*b, Reply::ProjectCreated);
    ASSERT_TRUE(created.get_if<sm::ProjectCreated>());
    const std::string project = created.get_if<sm::ProjectCreated>()->project.id.to_string();
    ASSERT_TRUE(wait_until(
        [&] {
            auto a = connect_typed(kA, "projects");
            a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
            auto list = next(*a, Reply::ProjectList);
            const auto* l = list.get_if<sm::ProjectList>();
            return l && std::any_of(l->projects.begin(), l->projects.end(),
                                    [&](const wire::Project& p) { return p.id.to_string() == project; });
        },
        30s));

    // Sent to A naming A (a stale target): the project's node runs it.
    auto a = connect_typed(kA, "starter");
    auto session = new_shell(*a, kB, [&](cm::NewSession& m) {
        m.project_id = Uuid::parse(project);
        m.node_id = node(kA).id;
    });
    EXPECT_EQ(session.node_id, node(kB).id);
    EXPECT_EQ(session.project_id, Uuid::parse(project));
    EXPECT_NE(
        node(kA).process->stderr_text().find("new_session: overriding stale client node target with project owner"),
        std::string::npos);
    auto owner = record(kB, session.id);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->node_id, node(kB).id);
}

TEST_F(SessionOwnerE2e, AnExportThroughANodeThatMirrorsTheSessionIsTheOwnersWhole) {
    auto b = connect_typed(kB, "owner");
    auto session = new_shell(*b, kB);
    ASSERT_TRUE(claim(*b, session.id));
    type_into(*b, session.id, "echo export-marker-$((6*7))\n");
    ASSERT_TRUE(wait_until(
        [&] {
            auto own = export_of(*b, session.id);
            const auto* e = own.get_if<sm::SessionExport>();
            return e && e->content.find("export-marker-42") != std::string::npos;
        },
        30s));
    ASSERT_TRUE(known_on(kA, session.id));

    auto a = connect_typed(kA, "exporter");
    auto exported = export_of(*a, session.id);
    const auto* e = exported.get_if<sm::SessionExport>();
    ASSERT_TRUE(e) << wire::debug_text(exported);
    EXPECT_NE(e->content.find("export-marker-42"), std::string::npos) << e->content;
    EXPECT_EQ(e->session_id, session.id);
    kill_session(*b, session.id);
}

TEST_F(SessionOwnerE2e, AKillAPeerForwardsIsAnsweredAsTheLocalOneIs) {
    auto b = connect_typed(kB, "owner");
    auto session = new_shell(*b, kB);
    auto peer = fake_peer(node(kB).peer_port, kTestClusterToken);
    const auto answer = forward_as_peer(*peer, wire::serialize_client_message(cm::KillSession{session.id}));
    auto replies = wire::deserialize_server_message_list(answer);
    ASSERT_EQ(replies.size(), 1u) << answer;
    ASSERT_TRUE(replies[0].get_if<sm::SessionKilled>()) << answer;
    EXPECT_EQ(replies[0].get_if<sm::SessionKilled>()->session_id, session.id);
    // B's own clients hear of it as of a local kill.
    EXPECT_TRUE(told_killed(*b, session.id));
    peer->send_close();

    // A client of A that kills a session of B is told by the answer B gives.
    auto other = new_shell(*b, kB);
    ASSERT_TRUE(known_on(kA, other.id));
    auto a = connect_typed(kA, "killer");
    kill_session(*a, other.id);
    // A tells its clients of every kill it learns of, the first session's too when it learns of
    // that one late: the answer is the one that names this session.
    EXPECT_TRUE(told_killed(*a, other.id));
    EXPECT_TRUE(wait_until([&] { return !record(kB, other.id).has_value(); }, 30s));
}

// Each answer comes twice to A, as B's reply and as A's push of the change it replicates from B:
// the asker is told once, however many it asks for at a time.
TEST_F(SessionOwnerE2e, SessionsStartedAndKilledThroughAnotherNodeAreToldOnceToTheAsker) {
    constexpr std::size_t kSessions = 300;
    auto a = connect_typed(kA, "pipeliner");
    ASSERT_TRUE(a->next<sm::SessionList>());  // the one every connection starts with
    const std::string b = id_of(kB);
    // All at once: A holds back what would fill B's queue to A with answers and news. What A is
    // asked while B is not linked (a link lost some other way) is refused, never sent, and is
    // asked again once it is.
    const std::set<std::string> refusals = {
        "target node is not a connected cluster peer", "failed to forward session to peer: peer not connected: " + b,
        "failed to forward session to peer: peer " + b + " send failed: peer outbound channel closed",
        "failed to kill session: its node " + b + " is not connected; the session was not killed"};
    // Asks `request(key)` for every key at once, and again for those refused, until each key is
    // the one `told` names in a message of `type`.
    auto ask_each = [&](std::set<std::string> left,
                        const std::function<wire::ClientMessage(const std::string&)>& request, Reply type,
                        const std::function<std::string(const wire::ServerMessage&)>& told) {
        while (!left.empty() && !HasFailure()) {
            ASSERT_TRUE(cluster_->wait_linked());
            for (const auto& key : left) a->send(request(key));
            const std::size_t asked = left.size();
            for (std::size_t answered = 0; answered < asked;) {
                auto m = a->next_matching(
                    [&](const wire::ServerMessage& m) { return m.kind() == type || m.kind() == Reply::Error; }, 60s);
                ASSERT_TRUE(m) << asked - answered << " of " << asked << " not told " << static_cast<int>(type);
                if (const auto* error = m->get_if<sm::Error>()) {
                    EXPECT_TRUE(refusals.contains(error->message)) << error->message;
                    ++answered;
                } else {
                    answered += left.erase(told(*m));
                }
            }
        }
    };

    std::set<std::string> names;
    for (std::size_t i = 0; i < kSessions; ++i) names.insert("through-a-" + std::to_string(i));
    std::map<std::string, std::size_t> told;
    std::vector<Uuid> ids;
    // Structured sessions start no process until their first turn.
    ask_each(
        names,
        [&](const std::string& name) {
            cm::NewSession m;
            m.mode = wire::SessionMode::Sdk;
            m.working_dir = dir_of(kB);
            m.node_id = node(kB).id;
            m.name = name;
            return wire::ClientMessage(m);
        },
        Reply::SessionCreated,
        [&](const wire::ServerMessage& m) {
            const auto& info = m.get_if<sm::SessionCreated>()->session;
            EXPECT_EQ(info.node_id, node(kB).id);
            const auto name = info.name.value_or("");
            if (++told[name] == 1) ids.push_back(info.id);
            return name;
        });
    ASSERT_FALSE(HasFailure());
    std::set<std::string> made;
    for (const auto& id : ids) made.insert(id.to_string());
    std::map<Uuid, std::size_t> killed;
    ask_each(
        made, [](const std::string& id) { return wire::ClientMessage(cm::KillSession{Uuid::parse(id)}); },
        Reply::SessionKilled,
        [&](const wire::ServerMessage& m) {
            const auto id = m.get_if<sm::SessionKilled>()->session_id;
            ++killed[id];
            return id.to_string();
        });
    ASSERT_FALSE(HasFailure());
    // A second copy of any answer would be on its way by the time the last session has left A.
    ASSERT_TRUE(wait_until(
        [&] { return std::none_of(ids.begin(), ids.end(), [&](const Uuid& id) { return record(kA, id); }); }, 60s));
    a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    ASSERT_TRUE(a->next<sm::SessionList>({}, 30s));
    EXPECT_EQ(a->count(Reply::SessionCreated), 0u);
    EXPECT_EQ(a->count(Reply::SessionKilled), 0u);
    for (const auto& [name, n] : told) EXPECT_EQ(n, 1u) << name;
    for (const auto& [id, n] : killed) EXPECT_EQ(n, 1u) << id.to_string();
}

TEST_F(SessionOwnerE2e, InputRefusedByTheOwnerIsToldToTheTypistThroughAnotherNode) {
    auto holder = connect_typed(kB, "holder");
    auto session = new_shell(*holder, kB);
    ASSERT_TRUE(claim(*holder, session.id));
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = record(kA, session.id);
            return r && r->claim_id;
        },
        30s));
    auto neighbour = connect_typed(kB, "neighbour");
    auto remote = connect_typed(kA, "remote");

    // Keys typed without the claim: through A the typist hears what B's own client hears.
    for (auto* c : {neighbour.get(), remote.get()}) {
        type_into(*c, session.id, "echo refused\n");
        auto refused = next(*c, Reply::Error);
        ASSERT_TRUE(refused.get_if<sm::Error>());
        EXPECT_EQ(refused.get_if<sm::Error>()->message, "session is read-only for this connection");
    }
    for (auto* c : {neighbour.get(), remote.get()}) {
        resize(*c, session.id, 100);
        auto result = next(*c, Reply::PtyResizeResult);
        ASSERT_TRUE(result.get_if<sm::PtyResizeResult>());
        EXPECT_EQ(result.get_if<sm::PtyResizeResult>()->status, wire::PtyResizeStatus::NotOwner);
    }
    kill_session(*holder, session.id);
}

// The record every node lists carries the owner's new size, not only the push of the moment: a
// client that lists sessions on another node, or connects there later, sees it too.
TEST_F(SessionOwnerE2e, AResizeReachesEveryNodesListing) {
    auto holder = connect_typed(kB, "holder");
    auto session = new_shell(*holder, kB);
    ASSERT_TRUE(claim(*holder, session.id));
    ASSERT_TRUE(known_on(kA, session.id));
    holder->send(cm::ResizePty{session.id, Uuid::new_v4(), 40, 120});
    auto result = next(*holder, Reply::PtyResizeResult);
    ASSERT_TRUE(result.get_if<sm::PtyResizeResult>());
    ASSERT_EQ(result.get_if<sm::PtyResizeResult>()->status, wire::PtyResizeStatus::Applied);
    for (int i : {kB, kA}) {
        EXPECT_TRUE(wait_until(
            [&] {
                auto r = record(i, session.id);
                return r && r->pty_cols == 120 && r->pty_rows == 40;
            },
            30s))
            << "node " << i;
    }
    auto listed = first_listed(kA, session.id);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->pty_cols, 120);
    EXPECT_EQ(listed->pty_rows, 40);
    kill_session(*holder, session.id);
}

// A development server that a session on B prints is part of the record every node holds, as
// its size is: A lists it, and a client that connects to A later is given it in its first list.
TEST_F(SessionOwnerE2e, ADetectedDevServerReachesEveryNodesListing) {
    auto holder = connect_typed(kB, "holder");
    auto session = new_shell(*holder, kB, [](cm::NewSession& m) {
        m.arguments = std::vector<std::string>{"-c", "printf 'ready on http://localhost:5173/\\n'; exec sleep 600"};
        m.tags = {"dev-server"};
    });
    auto port_on = [&](int i) {
        auto r = record(i, session.id);
        return r && r->dev_server ? r->dev_server->port : 0;
    };
    for (int i : {kB, kA}) EXPECT_TRUE(wait_until([&] { return port_on(i) == 5173; }, 30s)) << "node " << i;
    auto listed = first_listed(kA, session.id);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(listed->dev_server);
    EXPECT_EQ(listed->dev_server->port, 5173);
    EXPECT_EQ(listed->dev_server->bound_host, "localhost");
    ASSERT_FALSE(listed->dev_server->urls.empty());
    EXPECT_EQ(listed->dev_server->urls.back().url, "http://localhost:5173");
    kill_session(*holder, session.id);
}

// An ssh terminal started through another node is one on every node, from its first record on:
// the server it dials here takes the connection and never speaks, so the session lives on.
TEST_F(SessionOwnerE2e, AnSshSessionIsAShellOnEveryNodeFromItsFirstRecord) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const Uuid connection = Uuid::new_v4();
    auto a = connect_typed(kA, "ssh-user");
    cm::SaveSshConnection save;
    save.node_id = node(kB).id;
    save.connection = ssh_connection("quiet", ntohs(addr.sin_port));
    save.connection.id = connection;
    a->send(save);
    ASSERT_TRUE(next(*a, Reply::SshConnectionSaved).get_if<sm::SshConnectionSaved>());
    a->send(cm::ConnectSsh{connection, node(kB).id});
    auto connected = next(*a, Reply::SshConnected, 60s);
    ASSERT_TRUE(connected.get_if<sm::SshConnected>());
    const Uuid id = connected.get_if<sm::SshConnected>()->session_id;
    auto is_ssh = [](const wire::SessionInfo& s) {
        const auto* shell = s.kind.get_if<wire::terminal_kind::Shell>();
        return shell && shell->command == "ssh";
    };
    // The asker's first news of the session already says what it is.
    auto first = a->next<sm::SessionCreated>([&](const sm::SessionCreated& m) { return m.session.id == id; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_ssh(first->session)) << wire::serialize_server_message(*first);
    for (int i : {kB, kA}) {
        ASSERT_TRUE(known_on(i, id)) << "node " << i;
        EXPECT_TRUE(is_ssh(*record(i, id))) << "node " << i;
    }
    kill_session(*a, id);
    ::close(server);
}

// Keystrokes for an id no node has are answered as a daemon of its own answers them, however
// many peers were asked: the client drops the session on that answer only.
TEST_F(SessionOwnerE2e, KeystrokesForASessionNoNodeHasAreForAnUnknownSession) {
    for (int i : {kA, kB}) {
        auto c = connect_typed(i, "typist");
        const Uuid nowhere = Uuid::new_v4();
        type_into(*c, nowhere, "x");
        auto answer = c->next_matching(
            [](const wire::ServerMessage& m) { return m.kind() == Reply::SessionUnknown || m.kind() == Reply::Error; });
        ASSERT_TRUE(answer) << "node " << i;
        const auto* unknown = answer->get_if<sm::SessionUnknown>();
        ASSERT_TRUE(unknown) << wire::serialize_server_message(*answer);
        EXPECT_EQ(unknown->session_id, nowhere);
    }
}

// The owner freezes with a request on its way: the link to it is closed as dead within a few
// heartbeats, and the request fails then, in the words of a time-out, not as a disconnection,
// with the time it waited (not the 10 s it was given).
TEST_F(SessionOwnerE2e, ARequestForAFrozenOwnerFailsAsTimedOut) {
    auto b = connect_typed(kB, "owner");
    auto session = new_shell(*b, kB);
    ASSERT_TRUE(known_on(kA, session.id));
    auto a = connect_typed(kA, "reader");
    node(kB).process->signal(SIGSTOP);
    cm::GetSessionHistory history;
    history.session_id = session.id;
    const auto asked = std::chrono::steady_clock::now();
    a->send(history);
    auto failed = next(*a, Reply::Error, 60s);
    const auto waited = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
    node(kB).process->signal(SIGCONT);
    ASSERT_TRUE(failed.get_if<sm::Error>());
    const auto& message = failed.get_if<sm::Error>()->message;
    const std::string head = "forwarded request to peer timed out after ";
    const auto at = message.find(head);
    ASSERT_NE(at, std::string::npos) << message;
    const auto rest = message.substr(at + head.size());
    const auto said = std::stol(rest);
    EXPECT_EQ(rest.substr(0, std::to_string(said).size() + 1), std::to_string(said) + "s") << message;
    EXPECT_GE(said, 1) << message;
    // The daemon waited within the client's wait.
    EXPECT_LE(said, std::max<long>(1, waited)) << message;
    EXPECT_TRUE(cluster_->wait_linked());
    kill_session(*b, session.id);
}

TEST_F(SessionOwnerE2e, AttachingToASessionNoNodeRunsIsNotFound) {
    auto a = connect_typed(kA, "follower");
    const Uuid nowhere = Uuid::new_v4();
    a->send(cm::Attach{nowhere});
    a->send(cm::SubscribeOutput{nowhere, std::nullopt});
    for (int i = 0; i < 2; ++i) {
        auto refused = next(*a, Reply::Error);
        ASSERT_TRUE(refused.get_if<sm::Error>());
        EXPECT_EQ(refused.get_if<sm::Error>()->message, "session " + nowhere.to_string() + " not found");
    }
    EXPECT_EQ(a->count(Reply::Attached), 0u);
}

TEST_F(SessionOwnerE2e, AttachedClientsCountEveryFollowerAndReachEveryNode) {
    auto b = connect_typed(kB, "owner");
    auto session = new_shell(*b, kB);
    ASSERT_TRUE(known_on(kA, session.id));
    auto counted = [&](std::uint32_t n) {
        return wait_until(
            [&] {
                for (int i : {kA, kB}) {
                    auto r = record(i, session.id);
                    if (!r || r->attached_clients != n) return false;
                }
                return true;
            },
            30s);
    };
    auto attacher = connect_typed(kB, "attacher");
    auto subscriber = connect_typed(kB, "subscriber");
    auto remote = connect_typed(kA, "remote");
    attacher->send(cm::Attach{session.id});
    ASSERT_TRUE(next(*attacher, Reply::Attached).get_if<sm::Attached>());
    subscriber->send(cm::SubscribeOutput{session.id, std::nullopt});
    ASSERT_TRUE(next(*subscriber, Reply::Attached).get_if<sm::Attached>());
    EXPECT_TRUE(counted(2));
    remote->send(cm::SubscribeOutput{session.id, std::nullopt});
    ASSERT_TRUE(next(*remote, Reply::Attached).get_if<sm::Attached>());
    EXPECT_TRUE(counted(3));

    attacher->send(cm::Detach{session.id});
    ASSERT_TRUE(next(*attacher, Reply::Detached).get_if<sm::Detached>());
    EXPECT_TRUE(counted(2));
    subscriber->frames().close();
    EXPECT_TRUE(counted(1));
    remote->send(cm::UnsubscribeOutput{session.id});
    ASSERT_TRUE(next(*remote, Reply::Detached).get_if<sm::Detached>());
    EXPECT_TRUE(counted(0));
    kill_session(*b, session.id);
}

}  // namespace
}  // namespace velk::test
