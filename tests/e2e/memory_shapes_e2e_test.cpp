// What any principal's load makes a member hold, whatever the kinds of its requests: connections
// of the full token, of session tokens, and links of peers, one and many, asking for answers that
// grow with what the member keeps (its task and project lists, a record of megabytes), sending
// messages larger than their share, or merely staying connected, reading nothing meanwhile. Over
// the table of shapes the member's peak over idle stays within the shares the README states for
// the principal and a fixed base; the operator's own request, and an ordinary request that a
// client of the other member sends through it, are answered meanwhile; every request is answered
// or refused, and every change acknowledged is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/daemon_memory.hpp"
#include "e2e/answer_probe.hpp"
#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/local_account.hpp"
#include "support/peer_frames.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test::memory_shapes {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps what is freed aside a while, and its pace is not the daemon's.
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Past the shares: the code and threads the work wakes, each connection's buffers, the sessions'
// rings, the database's cache and the allocator's own.
constexpr long kFixedKb = 128 * 1024;
constexpr long kMiBKb = 1024;

enum class Who { token, session_token, peer };
enum class Reads { later, never };

// What the shape made on the member, for its requests to name.
struct Made {
    fs::path dir;
    // The account whose sessions' tokens a session token's shape uses: only a session run as
    // another account is given a token of its own (one of the daemon's own is given the daemon's).
    std::string account;
    fs::path home;
    std::vector<Uuid> tasks;
    std::vector<std::pair<Uuid, std::string>> sessions;  // and their tokens
};

struct Shape {
    const char* name;
    Who who;
    int principals;  // connections, or links
    int each;        // requests on each
    // The member's own records the requests are about.
    std::function<void(TypedClient&, Made&)> make;
    // The text of request `n` of principal `p` (a client message).
    std::function<std::string(const Made&, int p, int n)> request;
    std::vector<std::string> answers;
    std::vector<std::string> refusals;
    Reads reads = Reads::later;
    // The shares that bound it, as the README states them, and the text of the state's last
    // snapshot, made once for every link (a peer's shape: the projects it made).
    long bound_mib = 0;
    std::string extra_config;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::string type_of(const std::string& text) {
    const std::string key = "\"type\":\"";
    const auto at = text.substr(0, 256).find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return text.substr(from, text.find('"', from) - from);
}

bool one_of(const std::vector<std::string>& types, const std::string& type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

void restart_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

const MemoryShares kShares{};
long mib(std::size_t bytes) { return static_cast<long>(bytes / kMiB); }

// `count` tasks each of whose command is `bytes` long.
void make_tasks(TypedClient& c, Made& made, int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
        auto task = never_due_task("large-" + std::to_string(i), "true " + std::string(bytes, 'c'), made.dir);
        c.send(task);
        auto created = c.next<sm::TaskCreated>({}, 60s);
        ASSERT_TRUE(created) << "task " << i << " was not created";
        made.tasks.push_back(created->task.id);
    }
}

// `count` projects each of whose description is `bytes` long.
void make_projects(TypedClient& c, Made& made, int count, std::size_t bytes) {
    for (int i = 0; i < count; ++i) {
        cm::CreateProject p;
        p.name = "large-" + std::to_string(i);
        p.working_dir = (made.dir / p.name).string();
        fs::create_directories(p.working_dir);
        p.description = std::string(bytes, 'd');
        c.send(p);
        ASSERT_TRUE(c.next<sm::ProjectCreated>({}, 60s)) << "project " << i << " was not created";
    }
}

// The token a session's shell was started with.
std::optional<std::string> session_token(const Uuid& session) {
    std::optional<std::string> token;
    wait_until(
        [&] {
            std::error_code ec;
            for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
                std::ifstream in(it->path() / "environ", std::ios::binary);
                std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (env.find("VELK_SESSION_ID=" + session.to_string()) == std::string::npos) continue;
                const auto at = env.find("VELK_TOKEN=");
                if (at == std::string::npos) continue;
                token = env.substr(at + 11, env.find('\0', at) - at - 11);
                return true;
            }
            return false;
        },
        60s);
    return token;
}

void make_sessions(TypedClient& c, Made& made, int count) {
    for (int i = 0; i < count; ++i) {
        cm::NewSession m;
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.working_dir = made.account.empty() ? made.dir.string() : made.home.string();
        if (!made.account.empty()) m.run_as_user = made.account;
        m.name = "scoped-" + std::to_string(i);
        c.send(m);
        auto created =
            c.next<sm::SessionCreated>([&](const sm::SessionCreated& s) { return s.session.name == m.name; }, 60s);
        ASSERT_TRUE(created) << "no session";
        const auto token = session_token(created->session.id);
        ASSERT_TRUE(token) << "no token in the session's environment";
        made.sessions.emplace_back(created->session.id, *token);
    }
}

std::string plain(wire::ClientMessage::Kind kind) { return wire::serialize_client_message(wire::ClientMessage(kind)); }

// The same text for every request of a shape: made once, sent by every connection.
const std::string& daemon_upload() {
    static const std::string text = [] {
        cm::UploadDaemon m;
        m.data = std::string(40u << 20, 'u');
        m.checksum = "0";
        return wire::serialize_client_message(m);
    }();
    return text;
}

std::string session_file(const Made& made, int p, int n) {
    cm::SaveSessionFile m;
    const auto& [session, token] = made.sessions[p % made.sessions.size()];
    m.session_id = session;
    m.request_id = "file-" + std::to_string(p) + "-" + std::to_string(n);
    m.filename = m.request_id + ".bin";
    m.data.assign(10u << 20, static_cast<std::uint8_t>('f' + p % 3));
    return wire::serialize_client_message(m);
}

std::string get_task(const Made& made, int, int) {
    cm::GetTask m;
    m.task_id = made.tasks.front();
    return wire::serialize_client_message(m);
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        // The issue's first: listings of records of megabytes, not marked large, left unread.
        {"TaskListsOfManyConnections",
         Who::token,
         12,
         2,
         [](TypedClient& c, Made& m) { make_tasks(c, m, 20, 4u << 20); },
         [](const Made&, int, int) { return plain(wire::ClientMessage::Kind::ListTasks); },
         {"task_list"},
         {"error"},
         Reads::later,
         mib(kShares.clients + kShares.oversize)},
        {"ProjectListsOfManyConnections",
         Who::token,
         12,
         2,
         [](TypedClient& c, Made& m) { make_projects(c, m, 20, 4u << 20); },
         [](const Made&, int, int) { return plain(wire::ClientMessage::Kind::ListProjects); },
         {"project_list"},
         {"error"},
         Reads::later,
         mib(kShares.clients + kShares.oversize)},
        // One record larger than a connection's share, read by many.
        {"OneLargeTaskOfManyConnections",
         Who::token,
         80,
         2,
         [](TypedClient& c, Made& m) { make_tasks(c, m, 1, 12u << 20); },
         get_task,
         {"task_list"},
         {"error"},
         Reads::later,
         mib(kShares.clients + kShares.oversize)},
        // Messages larger than a connection's share, from many at once.
        {"OversizeMessagesFromManyConnections",
         Who::token,
         20,
         1,
         nullptr,
         [](const Made&, int, int) { return daemon_upload(); },
         {"daemon_update_ack"},
         {"error"},
         Reads::later,
         mib(kShares.clients + kShares.oversize)},
        // Connections that only stay, past the full token's cap.
        {"IdleConnectionsPastTheCap",
         Who::token,
         400,
         0,
         nullptr,
         nullptr,
         {},
         {},
         Reads::later,
         mib(kShares.clients),
         "max_token_connections = 300\n"},
        // Files larger than a session token's connection share, from every connection three tokens may hold.
        {"SessionFilesOfThreeTokens",
         Who::session_token,
         48,
         1,
         [](TypedClient& c, Made& m) { make_sessions(c, m, 3); },
         session_file,
         {"session_file_saved"},
         {"session_file_error", "error"},
         Reads::later,
         mib(kShares.scoped + kShares.oversize)},
        // The same files with the daemon's token, which its own sessions are given: messages read
        // piece by piece on many connections at once, each holding a part while the clients' share
        // fills (its bound holds on today's main; it is the shape where each such message waited
        // on the others for the rest).
        {"SessionFilesOfTheDaemonsToken",
         Who::token,
         48,
         1,
         [](TypedClient& c, Made& m) { make_sessions(c, m, 3); },
         session_file,
         {"session_file_saved"},
         {"session_file_error", "error"},
         Reads::later,
         mib(kShares.clients + kShares.oversize)},
        // The issue's second: peer links pipelining requests whose answers are large, never reading.
        {"ForwardedProjectListsOfEightLinks",
         Who::peer,
         8,
         50,
         [](TypedClient& c, Made& m) { make_projects(c, m, 20, 4u << 20); },
         [](const Made&, int, int) { return plain(wire::ClientMessage::Kind::ListProjects); },
         {},
         {},
         Reads::never,
         mib(kShares.peers + kShares.oversize) + 20 * 4},
        // Frames larger than a peer's share, from every link at once: requests no peer may have
        // served here, refused once they are read.
        {"ForwardedOversizeMessagesOfSixteenLinks",
         Who::peer,
         16,
         1,
         nullptr,
         [](const Made&, int, int) { return daemon_upload(); },
         {"error"},
         {},
         Reads::later,
         mib(kShares.peers + kShares.oversize)},
    };
    return all;
}

// The links of peers that ask, each sending its burst on a thread of its own (a link the member
// does not read holds its sender's writes); cut however the test ends.
struct Flood {
    std::vector<std::unique_ptr<WsTestClient>> links;
    std::vector<std::unique_ptr<KeepAlive>> alive;
    std::vector<std::vector<Uuid>> asked;
    std::vector<std::thread> senders;
    std::atomic<bool> cut{false};
    void send(std::size_t i, std::vector<std::string> texts) {
        senders.emplace_back([this, i, texts = std::move(texts)] {
            for (const auto& text : texts) {
                if (cut) return;
                try {
                    links[i]->send_text(text);
                } catch (const std::exception&) {
                    return;
                }
            }
        });
    }
    void end() {
        if (cut.exchange(true)) return;
        alive.clear();
        for (auto& link : links) link->close();
        for (auto& sender : senders) sender.join();
    }
    ~Flood() { end(); }
};

class MemoryShapesE2e : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        TestCluster::Options o;
        o.nodes = 2;
        o.extra_config = GetParam().extra_config;
        cluster_ = std::make_unique<TestCluster>(o);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        cluster_.reset();
        account_.reset();  // once its sessions' shells have gone
    }

    // An account of this host whose home lies in the member's folder, for the sessions of a
    // session token's shape.
    void make_account(Made& made) {
        const auto dir = cluster_->node(0).dir->path();
        made.home = dir / "home";
        std::string why;
        account_ = LocalAccount::create("ms", why, LocalAccount::Home::at(made.home, true));
        if (!account_) GTEST_SKIP() << why;
        made.account = account_->name();
        // The account reaches its home through the member's folder.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    int port() { return cluster_->process(0).port(); }
    const std::string& token() { return cluster_->options().token; }

    // The operator on the member, and a client of the other member asking the member through it.
    void start_probes() {
        auto op = cluster_->typed_client(0, "operator");
        ASSERT_TRUE(op->next<sm::SessionList>()) << "no session list on connecting";
        operator_ = std::make_unique<AnswerProbe>(
            std::move(op), wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), sm::SessionList::kind_v);
        auto other = cluster_->typed_client(1, "elsewhere");
        ASSERT_TRUE(other->next<sm::SessionList>()) << "no session list on connecting";
        cm::ListOsUsers through;
        through.node_id = cluster_->node(0).id.to_string();
        forwarded_ =
            std::make_unique<AnswerProbe>(std::move(other), wire::ClientMessage(through), sm::OsUserList::kind_v);
        ASSERT_TRUE(wait_until([&] { return operator_->answers() > 0 && forwarded_->answers() > 0; }, 60s));
    }

    // The principals' connections, each reading nothing until told; those refused are counted.
    std::vector<std::unique_ptr<WsTestClient>> connect(const Shape& shape, const Made& made, int& refused,
                                                       std::string& refusal) {
        std::vector<std::unique_ptr<WsTestClient>> out;
        for (int i = 0; i < shape.principals; ++i) {
            auto c = std::make_unique<WsTestClient>(port(), Scripted{"/ws", "", 4096});
            const std::string with =
                shape.who == Who::session_token ? made.sessions[i % made.sessions.size()].second : token();
            c->send_text(R"({"type":"auth","token":")" + with + R"(","client_name":"burst"})");
            auto result = c->read_type("auth_result", 30s);
            if (!result || json_member(*result, "success") != "true") {
                ++refused;
                if (result && refusal.empty()) refusal = json_string(*result, "message").value_or("");
                continue;
            }
            out.push_back(std::move(c));
        }
        return out;
    }

    std::unique_ptr<TestCluster> cluster_;
    std::unique_ptr<AnswerProbe> operator_, forwarded_;
    std::unique_ptr<LocalAccount> account_;
};

TEST_P(MemoryShapesE2e, APrincipalsLoadIsHeldWithinItsSharesAndOthersAreAnswered) {
    const Shape& shape = GetParam();
    Made made;
    made.dir = cluster_->node(0).dir->path() / "made";
    fs::create_directories(made.dir);
    const int pid = cluster_->process(0).pid();
    if (shape.who == Who::session_token) {
        make_account(made);
        if (IsSkipped()) return;
    }
    {
        auto maker = cluster_->typed_client(0, "maker");
        ASSERT_TRUE(maker->next<sm::SessionList>());
        // Asked once before its records are made: what the answer's code takes once is taken
        // before the count, and what its kind's last answer took says nothing of the next.
        maker->frames().send_text(plain(wire::ClientMessage::Kind::ListTasks));
        maker->frames().send_text(plain(wire::ClientMessage::Kind::ListProjects));
        ASSERT_TRUE(maker->next<sm::ProjectList>({}, 60s));
        if (shape.make) ASSERT_NO_FATAL_FAILURE(shape.make(*maker, made));
    }
    ASSERT_NO_FATAL_FAILURE(start_probes());
    std::this_thread::sleep_for(1s);
    const long idle_kb = process_status_kb(pid, "VmRSS");
    restart_peak(pid);

    int refused_connections = 0;
    std::string connection_refusal;
    std::vector<std::unique_ptr<WsTestClient>> clients;
    Flood flood;
    int sent = 0;
    if (shape.who == Who::peer) {
        for (int i = 0; i < shape.principals; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "fffffff0-ffff-4fff-bfff-ff%010d", i);
            flood.links.push_back(
                fake_peer(cluster_->node(0).peer_port, cluster_->options().cluster_token, Uuid::parse(id)));
            flood.alive.push_back(std::make_unique<KeepAlive>(*flood.links.back(), KeepAlive::Reads::test));
        }
        for (int i = 0; i < shape.principals; ++i) {
            std::vector<std::string> texts;
            auto& asked = flood.asked.emplace_back();
            for (int n = 0; n < shape.each; ++n) {
                pm::ForwardedRequest one{Uuid::new_v4(), shape.request(made, i, n), 4};
                asked.push_back(one.request_id);
                texts.push_back(wire::serialize_peer_message(wire::PeerMessage(std::move(one))));
                ++sent;
            }
            flood.send(static_cast<std::size_t>(i), std::move(texts));
        }
    } else {
        clients = connect(shape, made, refused_connections, connection_refusal);
        // Sent back to back, each connection's own at once.
        std::vector<std::thread> senders;
        std::atomic<int> count{0};
        for (std::size_t i = 0; i < clients.size(); ++i)
            senders.emplace_back([&, i] {
                for (int n = 0; n < shape.each; ++n) {
                    try {
                        clients[i]->send_text(shape.request(made, static_cast<int>(i), n));
                        ++count;
                    } catch (const std::exception&) {
                        return;
                    }
                }
            });
        // Read nothing until the operator has been answered a while.
        const int before = operator_->answers();
        ASSERT_TRUE(
            wait_until([&] { return operator_->answers() >= before + 20 || !operator_->answered_all(); }, 180s));
        if (shape.each == 0) std::this_thread::sleep_for(2s);
        for (auto& s : senders) s.join();
        sent = count.load();
    }

    int answered = 0, refused = 0, lost = 0;
    std::string refusal;
    if (shape.reads == Reads::never) {
        // The peak is reached once the member has taken in what it will: it stops rising.
        long peak = process_status_kb(pid, "VmHWM");
        for (auto steady = Clock::now(), until = Clock::now() + 90s;
             Clock::now() - steady < 5s && Clock::now() < until;) {
            std::this_thread::sleep_for(500ms);
            if (const long now = process_status_kb(pid, "VmHWM"); now > peak) {
                peak = now;
                steady = Clock::now();
            }
        }
    } else if (shape.who == Who::peer) {
        // Each link reads its answers on a thread of its own, as a member would.
        flood.alive.clear();
        std::mutex mutex;
        std::vector<std::thread> readers;
        for (std::size_t i = 0; i < flood.links.size(); ++i)
            readers.emplace_back([&, i] {
                KeepAlive talking(*flood.links[i], KeepAlive::Reads::test);
                // Its answers come in any order.
                std::set<Uuid> left(flood.asked[i].begin(), flood.asked[i].end());
                for (auto quiet = 0s; !left.empty() && quiet < 120s;) {
                    auto answer = read_peer<pm::ForwardedResponse>(*flood.links[i], 1s);
                    if (!answer || !left.erase(answer->request_id)) {
                        if (flood.links[i]->wait_ended(0ms)) break;
                        quiet += 1s;
                        continue;
                    }
                    quiet = 0s;
                    const auto head = answer->payload.substr(0, 300);
                    const auto kind = type_of(head);
                    std::lock_guard lock(mutex);
                    if (one_of(shape.refusals, kind)) {
                        ++refused;
                        if (refusal.empty()) refusal = head;
                    } else {
                        EXPECT_TRUE(one_of(shape.answers, kind)) << head;
                        ++answered;
                    }
                }
                std::lock_guard lock(mutex);
                lost += static_cast<int>(left.size());
            });
        for (auto& r : readers) r.join();
    } else {
        // Every connection is read a little in turn, so that this program holds a few answers
        // at a time and none waits long for its reader.
        std::vector<int> left(clients.size(), shape.each);
        for (const auto until = Clock::now() + 300s; Clock::now() < until;) {
            bool pending = false;
            for (std::size_t i = 0; i < clients.size(); ++i) {
                if (left[i] == 0) continue;
                pending = true;
                auto m = clients[i]->read(20ms);
                if (m.kind == FrameQueue::Message::Kind::closed || m.kind == FrameQueue::Message::Kind::error) {
                    lost += left[i];
                    left[i] = 0;
                    continue;
                }
                if (!m.is_text()) continue;
                const auto kind = type_of(m.data);
                if (one_of(shape.refusals, kind)) {
                    ++refused;
                    --left[i];
                    if (refusal.empty()) refusal = m.data.substr(0, 300);
                } else if (one_of(shape.answers, kind)) {
                    ++answered;
                    --left[i];
                    if (kind == "session_file_saved") {
                        const auto path = json_string(m.data, "path").value_or("");
                        EXPECT_TRUE(fs::exists(path) && fs::file_size(path) == (10u << 20))
                            << "acknowledged, not kept: " << path;
                    }
                }
            }
            if (!pending) break;
        }
        for (const int l : left) lost += l;
    }
    operator_->stop();
    forwarded_->stop();
    const long peak_kb = process_status_kb(pid, "VmHWM");
    std::cerr << shape.name << ": peak over idle " << (peak_kb - idle_kb) / kMiBKb << " MiB, bound " << shape.bound_mib
              << " MiB + " << kFixedKb / kMiBKb << " MiB; " << sent << " sent, " << answered << " answered, " << refused
              << " refused, " << refused_connections << " connections refused; the "
              << "operator's slowest answer " << operator_->longest().count() << " ms, the forwarded one's "
              << forwarded_->longest().count() << " ms\n"
              << (refusal.empty() ? "" : "  first refusal: " + refusal + "\n");
    EXPECT_TRUE(operator_->answered_all()) << "the operator's request was never answered";
    EXPECT_TRUE(forwarded_->answered_all()) << "the request through the other member was never answered";
    EXPECT_EQ(lost, 0) << "answers lost";
    if (shape.reads == Reads::later && shape.each > 0) {
        EXPECT_EQ(answered + refused, sent) << "answers lost";
        EXPECT_GT(answered, 0) << "every request was refused";
    }
    if (shape.each == 0) {
        EXPECT_GT(refused_connections, 0) << "no connection was refused past the cap";
        EXPECT_EQ(connection_refusal, "too many connections with the daemon's token (at most 300)");
    }
    if (kOwnAllocator) {
        EXPECT_LT(operator_->longest(), 2s) << "the operator waited " << operator_->longest().count() << " ms";
        EXPECT_LT(forwarded_->longest(), 2s)
            << "the forwarded request waited " << forwarded_->longest().count() << " ms";
        EXPECT_LT(peak_kb - idle_kb, shape.bound_mib * kMiBKb + kFixedKb)
            << "peak " << peak_kb << " kB, " << idle_kb << " kB before the load";
    }
    ASSERT_TRUE(cluster_->process(0).running());
}

INSTANTIATE_TEST_SUITE_P(Shapes, MemoryShapesE2e, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// The full token's cap is the operator's to raise: past it an `auth` is refused with the reason,
// and once config.toml says more, the connection is let in without a restart.
class TokenCapE2e : public ::testing::Test {};

TEST_F(TokenCapE2e, PastTheCapTheAuthIsRefusedUntilTheOperatorRaisesIt) {
    TestCluster::Options o;
    o.nodes = 1;
    o.extra_config = "max_token_connections = 3\n";
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    cm::Auth auth;
    auth.token = cluster.options().token;
    std::vector<std::unique_ptr<TypedClient>> held;
    // A connection, kept when it is let in; what its auth was answered.
    const auto one_more = [&] {
        auto c = std::make_unique<TypedClient>(cluster.process(0).port(), Scripted{});
        auto result = c->auth(auth);
        if (result && result->success) held.push_back(std::move(c));
        return result;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(one_more()->success);
    const auto refused = one_more();
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->message.value_or(""), "too many connections with the daemon's token (at most 3)");
    // A place comes back with its connection.
    held.pop_back();
    ASSERT_TRUE(wait_until([&] {
        if (held.size() < 3) one_more();
        return held.size() == 3;
    }));
    // The operator raises the cap: no restart.
    auto text = read_file(cluster.process(0).config_path());
    const std::string was = "max_token_connections = 3";
    const auto at = text.find(was);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, was.size(), "max_token_connections = 5");
    write_file(cluster.process(0).config_path(), text);
    ASSERT_TRUE(wait_until(
        [&] {
            if (held.size() < 5) one_more();
            return held.size() == 5;
        },
        30s));
    EXPECT_FALSE(one_more()->success);
}

}  // namespace
}  // namespace velk::test::memory_shapes
