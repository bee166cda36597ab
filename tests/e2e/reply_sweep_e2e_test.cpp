// Every request kind against a live daemon, on one node and across two: each in its bare form
// (what its fields hold by default: ids nobody has, empty texts) and aimed at real records (a
// session, a project, a task, a notes vault, the other node). Each is sent on a connection of its
// own, so every message that connection is sent is the request's: it must be a reply its kind
// declares (replies= and error= in the schema, which the reference prints), an Error, or a message
// the reference lists as pushed. The daemons fail the test too when a handler's reply is not its
// kind's (the log's "reply not declared for its request").
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "e2e/shared_cluster.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"
#include "wire/request_rules.hpp"

namespace velk::test::sweep {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;
using namespace std::chrono_literals;

// Which forms the sweep sends of a kind: its bare form alone where the aimed one would restart,
// replace or re-form the node under test; its aimed form alone where the bare one would take the
// installation's settings away from the kinds after it; one aimed at a node nobody is where both
// would restart a node (outside a cluster any text but another node's names this one); neither
// where any form restarts a node.
enum class Forms { both, bare, aimed, elsewhere, none };
struct KindRule {
    K kind;
    Forms forms;
};
constexpr KindRule kRules[] = {
    {K::RelayTunnelEnable, Forms::none},         // saves the tunnel's state and restarts every member
    {K::DiscoverNodes, Forms::none},             // scans the machine's networks (discovery_e2e_test runs it)
    {K::RelayDaemonRestart, Forms::elsewhere},   // restarts the node named
    {K::RelayEnableTls, Forms::elsewhere},       // restarts the node named with a certificate
    {K::InitCluster, Forms::bare},               // makes the node a member and restarts it
    {K::RemoveNode, Forms::bare},                // takes the node named out of the cluster
    {K::UpdateNodeDaemon, Forms::bare},          // installs an executable on the node named
    {K::SetRemoteUpdateSettings, Forms::aimed},  // bare, the update site becomes the public one
    {K::SetNotesSettings, Forms::aimed},         // bare, the notes vault goes
};
Forms forms_of(K kind) {
    for (const auto& r : kRules)
        if (r.kind == kind) return r.forms;
    return Forms::both;
}

// Sent last, each form: what they end (the session, the project and its sessions) the others aim at.
bool ends_what_others_aim_at(K kind) { return kind == K::KillSession || kind == K::DeleteProject; }

// The records an aimed request names.
struct Targets {
    Uuid session;
    Uuid project;
    Uuid task;
    Uuid node;
    fs::path dir;  // a folder on the serving node
};

json::Value text_value(const std::string& s) { return json::Value::string(s); }

// The path an aimed request names: the folder kinds have theirs; notes and project paths are
// relative to the vault and the project.
std::optional<json::Value> path_for(K kind, const std::string& key, const Targets& t) {
    const auto rule = wire::client_message_route(kind).rule;
    const auto target = wire::client_message_route(kind).target;
    const std::string name = key == "to" ? "sweep-copy" : "sweep";
    if (rule == wire::NodeRule::notes) return text_value(name + ".md");
    if (target == wire::RequestTarget::project) return text_value(name + ".txt");
    if (key == "path" && kind == K::ReadChatContextFile) return std::nullopt;
    return text_value((t.dir / (name + ".txt")).string());
}

// The value an aimed request gives its member `key`, when it gives one.
std::optional<json::Value> aimed_value(K kind, const std::string& key, const Targets& t) {
    if (key == "session_id" || key == "worker_session_id" || key == "from_session_id")
        return text_value(t.session.to_string());
    if (key == "project_id") return text_value(t.project.to_string());
    if (key == "task_id" && kind != K::MoveTask) return text_value(t.task.to_string());
    if (key == "node_id" || key == "target_node_id" || key == "source_node_id") return text_value(t.node.to_string());
    if (key == "working_dir" || key == "destination_working_dir" || key == "local_dir")
        return text_value(t.dir.string());
    if (key == "path" || key == "from" || key == "to") return path_for(kind, key, t);
    if (key == "manifest_url") return text_value("https://127.0.0.1:9/manifest.json");
    if (key == "name" || key == "title" || key == "short_desc") return text_value("sweep");
    if (key == "content" || key == "input" || key == "query") return text_value("sweep\n");
    if (key == "enabled" || key == "waiting") return json::Value::boolean(true);
    if (key == "settings" && kind == K::SetRemoteUpdateSettings) {
        json::Value settings = json::Value::object();
        settings.as_object().push_back({"manifest_url", text_value("https://127.0.0.1:9/")});
        settings.as_object().push_back({"auto_check", json::Value::boolean(false)});
        return settings;
    }
    return std::nullopt;
}

// The request of `kind` aimed at the targets; nothing when it names none of them.
std::optional<wire::ClientMessage> aimed(K kind, const Targets& t) {
    json::Value message = json::parse(wire::serialize_client_message(wire::ClientMessage(kind)));
    bool changed = false;
    for (auto& member : message.as_object()) {
        if (auto value = aimed_value(kind, member.key, t)) {
            member.value = std::move(*value);
            changed = true;
        }
    }
    if (!changed) return std::nullopt;
    std::string text;
    json::write_value(text, message);
    return wire::deserialize_client_message(text);
}

// What tells the sweep a request is done: a later request on its lane that always answers (the
// lane serves in order), or for the lanes that do not, the request's own answer.
struct Fence {
    std::optional<wire::ClientMessage> request;
    std::function<bool(const wire::ServerMessage&)> answered;
};
Fence fence_for(K kind) {
    const Uuid nobody = Uuid::new_v4();
    switch (wire::client_message_lane(kind)) {
        case wire::RequestLane::request:
            return {wire::ClientMessage(K::ListProjects),
                    [](const wire::ServerMessage& m) { return m.kind() == wire::ServerMessage::Kind::ProjectList; }};
        case wire::RequestLane::connection:
            return {wire::ClientMessage(K::Keepalive),
                    [](const wire::ServerMessage& m) { return m.kind() == wire::ServerMessage::Kind::KeepaliveAck; }};
        case wire::RequestLane::stream:
            return {wire::ClientMessage(cm::UnsubscribeOutput{nobody}), [nobody](const wire::ServerMessage& m) {
                        const auto* d = m.get_if<sm::Detached>();
                        return d && d->session_id == nobody;
                    }};
        case wire::RequestLane::input: {
            cm::ResizePty resize;
            resize.session_id = nobody;
            resize.request_id = Uuid::new_v4();
            resize.rows = 24;
            resize.cols = 80;
            return {wire::ClientMessage(resize), [id = resize.request_id](const wire::ServerMessage& m) {
                        const auto* r = m.get_if<sm::PtyResizeResult>();
                        return r && r->request_id == id;
                    }};
        }
        case wire::RequestLane::offloop:
        case wire::RequestLane::own_task: break;
    }
    return {};
}

// The kinds whose answer comes once work they started has ended, after their lane let them go.
std::optional<wire::ServerMessage::Kind> answered_later_with(K kind) {
    if (kind == K::DaemonSelfUpdateFromUrl || kind == K::RelayDaemonSelfUpdateFromUrl ||
        kind == K::ClusterSelfUpdateFromUrl)
        return wire::ServerMessage::Kind::DaemonUpdateAck;
    return std::nullopt;
}

bool declared_for(K kind, const wire::ServerMessage& m) {
    return wire::client_message_answers_with(kind, m.kind()) || wire::server_message_pushed(m.kind());
}

// Whether the request's own answer has come: what ends the wait on the lanes without a fence. A
// reply that may also be pushed counts when it names the request's session, as the push of another
// session's change would not.
bool is_answer(const wire::ClientMessage& request, const wire::ServerMessage& m) {
    if (!wire::client_message_answers_with(request.kind(), m.kind())) return false;
    const auto session = wire::client_message_target_id(request);
    if (!wire::server_message_pushed(m.kind()) || !session) return true;
    return wire::serialize_server_message(m).find(session->to_string()) != std::string::npos;
}

std::string describe(const wire::ClientMessage& request) { return wire::serialize_client_message(request); }

// Sends `request` on a connection of its own and checks everything that connection is sent until
// the request is done.
void sweep_one(TypedClient& c, const wire::ClientMessage& request) {
    const K kind = request.kind();
    auto fence = fence_for(kind);
    const auto later = answered_later_with(kind);
    // A session made to wait answers nothing of its own: its record's change says it is done.
    std::function<bool(const wire::ServerMessage&)> done = fence.answered;
    if (!fence.request) {
        done = [&request](const wire::ServerMessage& m) {
            if (is_answer(request, m)) return true;
            const auto* waiting = request.get_if<cm::SetSessionAttention>();
            const auto* updated = m.get_if<sm::SessionUpdated>();
            return waiting && updated && updated->session.id == waiting->session_id;
        };
    }
    c.send(request);
    if (fence.request) c.send(*fence.request);
    bool finished = false, late_seen = !later;
    while (!finished || !late_seen) {
        auto m = c.read(60s);
        if (!m) {
            ADD_FAILURE() << "no end to the answer of " << describe(request)
                          << (finished ? " (its later answer never came)" : "");
            return;
        }
        const bool ends = !finished && done(*m);
        if (later && m->kind() == *later) late_seen = true;
        if (ends && fence.request) {
            finished = true;
            continue;
        }
        finished = finished || ends;
        EXPECT_TRUE(declared_for(kind, *m))
            << wire::client_message_name(kind) << " was answered with " << m->kind_name()
            << ", which its kind does not declare and the reference does not list as pushed: "
            << wire::serialize_server_message(*m) << "\nrequest: " << describe(request);
    }
    while (auto m = c.read(0ms))
        EXPECT_TRUE(declared_for(kind, *m))
            << wire::client_message_name(kind) << " then got " << m->kind_name() << "\nrequest: " << describe(request);
}

// Every kind's forms, those that end the aimed-at records last.
std::vector<wire::ClientMessage> all_requests(const Targets& t) {
    std::vector<wire::ClientMessage> first, last;
    for (std::size_t k = 0; k < wire::client_message_kind_count; ++k) {
        const auto kind = static_cast<K>(k);
        const auto forms = forms_of(kind);
        auto& into = ends_what_others_aim_at(kind) ? last : first;
        if (forms == Forms::both || forms == Forms::bare) into.emplace_back(kind);
        if (forms == Forms::both || forms == Forms::aimed)
            if (auto a = aimed(kind, t)) into.push_back(std::move(*a));
        if (forms == Forms::elsewhere) {
            auto nowhere = t;
            nowhere.node = Uuid::new_v4();
            if (auto a = aimed(kind, nowhere)) into.push_back(std::move(*a));
        }
    }
    first.insert(first.end(), last.begin(), last.end());
    return first;
}

// A session, a project and a task on `node`, made by asking `ask` (a connection's node).
template <typename Ask>
Targets make_targets(Ask& ask, const Uuid& node, const fs::path& dir) {
    Targets t;
    t.node = node;
    t.dir = dir;
    cm::NewSession session;
    session.working_dir = dir.string();
    session.mode = wire::SessionMode::Pty;
    session.command = "/bin/sh";
    session.node_id = node;
    auto created = ask.template request<sm::SessionCreated>(wire::ClientMessage(session));
    t.session = created ? created->session.id : Uuid{};
    cm::CreateProject project;
    project.name = "sweep-" + node.to_string();
    project.working_dir = dir.string();
    project.node_id = node.to_string();
    auto made = ask.template request<sm::ProjectCreated>(wire::ClientMessage(project));
    t.project = made ? made->project.id : Uuid{};
    cm::CreateTask task;
    task.name = "sweep";
    task.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
    task.working_dir = dir.string();
    task.schedule = wire::TaskSchedule(wire::task_schedule::Cron{"0 0 0 1 1 *"});
    task.node_id = node.to_string();
    auto scheduled = ask.template request<sm::TaskCreated>(wire::ClientMessage(task));
    t.task = scheduled ? scheduled->task.id : Uuid{};
    return t;
}

// The installation settings the aimed requests need: agents that are the stand-in, a notes vault.
std::string sweep_config(const fs::path& vault) {
    std::string config;
    for (const char* agent : {"claude", "codex", "opencode"})
        config += std::string("[agents.") + agent + "]\nbin = " + toml_quoted(kStandIn) + "\n";
    config += "[notes]\nenabled = true\nlocal_dir = " + toml_quoted(vault.string()) + "\n";
    return config;
}

// Asks a daemon on `port` on connections of their own.
struct Asker {
    int port;
    template <typename T>
    std::optional<T> request(const wire::ClientMessage& m) {
        TypedClient c(port);
        c.send(m);
        auto reply = c.next<T>({}, 60s);
        EXPECT_TRUE(reply) << describe(m);
        return reply;
    }
    void sweep(const Targets& t) {
        const auto requests = all_requests(t);
        for (std::size_t k = 0; k < wire::client_message_kind_count; ++k) {
            const auto kind = static_cast<K>(k);
            const bool sent = std::any_of(requests.begin(), requests.end(),
                                          [kind](const wire::ClientMessage& m) { return m.kind() == kind; });
            EXPECT_EQ(sent, forms_of(kind) != Forms::none) << wire::client_message_name(kind);
        }
        for (const auto& request : requests) {
            SCOPED_TRACE(describe(request));
            try {
                TypedClient c(port);
                sweep_one(c, request);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the connection failed: " << e.what();
            }
        }
    }
};

class OneNodeSweep : public DaemonTest {};

TEST_F(OneNodeSweep, EveryReplyIsOneTheReferenceGivesItsRequest) {
    const fs::path work = dir.path() / "work";
    fs::create_directories(work);
    VelkdProcess::Options options;
    options.cluster_section = false;
    options.extra_config = "token = " + toml_quoted(kTestToken) + "\n" + sweep_config(dir.path() / "vault");
    start_daemon(options);
    Asker ask{daemon->port()};
    auto config = ask.request<sm::ClusterConfig>(wire::ClientMessage(K::GetClusterConfig));
    ASSERT_TRUE(config);
    const auto node = Uuid::try_parse(config->node_id);
    ask.sweep(make_targets(ask, node.value_or(Uuid::new_v4()), work));
}

class TwoNodeSweep : public SharedClusterTest<TwoNodeSweep> {
protected:
    static void SetUpTestSuite() {
        vaults_ = std::make_unique<TempDir>();
        auto o = shared_options();
        o.nodes = 2;
        o.node_config = {sweep_config(vaults_->path() / "0"), sweep_config(vaults_->path() / "1")};
        start_shared(o);
    }
    static void TearDownTestSuite() {
        SharedClusterTest<TwoNodeSweep>::TearDownTestSuite();
        vaults_.reset();
    }
    static inline std::unique_ptr<TempDir> vaults_;
};

// Asked of node 0, aimed at node 1's records: every reply comes back forwarded.
TEST_F(TwoNodeSweep, EveryReplyOfAnotherNodeIsOneTheReferenceGivesItsRequest) {
    TempDir work;
    Asker ask{node(0).process->port()};
    ask.sweep(make_targets(ask, node(1).id, work.path()));
}

}  // namespace
}  // namespace velk::test::sweep
