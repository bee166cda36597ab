// What bursts of requests, many connections and readers that stop make the daemon hold. Over a
// table of shapes (requests whose answers or messages are large, from one connection and from
// many, read and left unread): the daemon's peak over idle stays within its budgets and a fixed
// base, the operator's own request is answered meanwhile, and every request is answered or
// refused, none lost; every upload it acknowledged is on disk whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/daemon_memory.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session_streams.hpp"
#include "e2e/answer_probe.hpp"
#include "e2e/session_e2e_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps what is freed aside a while, and its pace is not the daemon's.
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Past the budgets: the code and threads the work wakes, each connection's own buffers, the
// session's ring and the allocator's own.
constexpr long kBaseKb = 96 * 1024;
long bound_kb() { return static_cast<long>(MemoryShares{}.total() / 1024) + kBaseKb; }

// Output of about 8 MB in lines of a hundred bytes: its history's pages take several times that.
constexpr int kHistoryLines = 80000;
constexpr std::size_t kFileBytes = 16u << 20;
constexpr std::size_t kUploadBytes = 8u << 20;

struct Fixture {
    Uuid session;
    fs::path file;     // kFileBytes of binary
    fs::path uploads;  // a folder new files go to
};

struct Shape {
    const char* name;
    int connections;
    int per_connection;
    // The text of request `n` (distinct across the burst).
    std::function<std::string(const Fixture&, int n)> request;
    // The types of a complete answer and of a refusal; a history ends at its last piece.
    std::vector<std::string> answers;
    std::vector<std::string> refusals;
    // What the burst needs of the long session beyond its history.
    std::function<void(TypedClient&, const Uuid& session)> prepare = nullptr;
};

// The "type" of a message read from its head alone: an answer may be tens of megabytes.
std::string type_of(const std::string& text) {
    const std::string key = "\"type\":\"";
    const auto at = text.substr(0, 256).find(key);
    if (at == std::string::npos) return {};
    const auto from = at + key.size();
    return text.substr(from, text.find('"', from) - from);
}

// Whether a message of `type` ends its answer: a history comes in pieces, its last says so.
bool last_piece(const std::string& type, const std::string& text) {
    return type != "session_history" || json_member(text, "more").value_or("false") == "false";
}

// A case is printed by its name, not its bytes.
void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

std::string upload_of(const Fixture& f, int n) {
    static const std::string data = [] {
        std::string d(kUploadBytes, '\0');
        for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 2654435761u) >> 13);
        return d;
    }();
    cm::FsUpload m;
    m.path = (f.uploads / ("upload-" + std::to_string(n))).string();
    m.data.assign(data.begin(), data.end());
    m.request_id = std::to_string(n);
    return wire::serialize_client_message(m);
}

const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all = {
        {"HistoryPagesOfAnOldGenerationFromManyConnections",
         40,
         3,
         [](const Fixture& f, int) {
             cm::GetSessionHistoryPage m;
             m.session_id = f.session;
             m.generation = 0;
             m.before_row = std::numeric_limits<std::uint32_t>::max();
             m.max_rows = 1000000;
             return wire::serialize_client_message(m);
         },
         {"session_history_page"},
         {"error"}},
        {"WholeHistoriesFromManyConnections",
         100,
         2,
         [](const Fixture& f, int) {
             cm::GetSessionHistory m;
             m.session_id = f.session;
             return wire::serialize_client_message(m);
         },
         {"session_history"},
         {"error"}},
        {"ExportsFromManyConnections",
         40,
         2,
         [](const Fixture& f, int) { return wire::serialize_client_message(cm::ExportSession{f.session}); },
         {"session_export"},
         {"error"}},
        {"BinaryReadsFromManyConnections",
         16,
         4,
         [](const Fixture& f, int) {
             cm::FsReadBinary m;
             m.path = f.file.string();
             return wire::serialize_client_message(m);
         },
         {"fs_binary_content"},
         {"fs_error"}},
        {"LargeUploadsFromManyConnections", 24, 2, upload_of, {"fs_action_result"}, {"fs_action_error"}},
        // A request whose answer is not taken for large: a listing, of a session whose tags make
        // it about 100 kB, pipelined and left unread.
        {"ListingsFromManyConnections",
         30,
         300,
         [](const Fixture&, int) {
             return wire::serialize_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
         },
         {"session_list"},
         {"error"},
         [](TypedClient& c, const Uuid& session) {
             cm::TagSession m;
             m.session_id = session;
             for (int i = 0; i < 500; ++i) m.tags.push_back(std::string(200, 'a' + i % 26) + std::to_string(i));
             c.send(m);
             ASSERT_TRUE(c.next<sm::SessionTagsUpdated>()) << "the session was not tagged";
         }},
    };
    return all;
}

// The peak of a process is counted again from its present size.
void restart_peak(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// The operator asks for the session list over and over on a connection of its own.
std::unique_ptr<AnswerProbe> operator_probe(int port) {
    auto client = std::make_unique<TypedClient>(port, kTestToken, "operator");
    EXPECT_TRUE(client->next<sm::SessionList>()) << "no session list on connecting";
    return std::make_unique<AnswerProbe>(
        std::move(client), wire::ClientMessage(wire::ClientMessage::Kind::ListSessions), sm::SessionList::kind_v);
}

class MemoryBoundE2e : public SessionDaemonTest, public ::testing::WithParamInterface<Shape> {
protected:
    static void SetUpTestSuite() {
        start_daemon({});
        fixture_ = std::make_unique<Fixture>();
        fixture_->file = dir_->path() / "large.bin";
        {
            std::string data(kFileBytes, '\0');
            for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 40503u) >> 7);
            std::ofstream(fixture_->file, std::ios::binary) << data;
        }
        fixture_->uploads = dir_->path() / "uploads";
        fs::create_directories(fixture_->uploads);
    }
    static void TearDownTestSuite() {
        fixture_.reset();
        SuiteDaemonTest::TearDownTestSuite();
    }

    // A shell whose history holds about 8 MB of lines, all stored.
    void make_long_session() {
        if (!fixture_->session.is_nil()) return;
        auto c = connect_typed("maker");
        fixture_->session = new_shell(*c, "long");
        subscribe(*c, fixture_->session, std::nullopt);
        claim(*c, fixture_->session);
        type(*c, fixture_->session,
             "yes 'history line of about a hundred bytes: 0123456789abcdefghijklmnopqrstuvwxyz0123456789' | head -n " +
                 std::to_string(kHistoryLines) + "; echo made-$((6*7))\n");
        ASSERT_TRUE(wait_until([&] { return history_holds(*c, fixture_->session, "made-42", 10); }, 120s));
    }

    static inline std::unique_ptr<Fixture> fixture_;
};

TEST_P(MemoryBoundE2e, ABurstIsHeldWithinTheBudgetsAndEveryRequestIsAnsweredOrRefused) {
    const Shape& shape = GetParam();
    make_long_session();
    if (shape.prepare) {
        auto c = connect_typed("prepare");
        shape.prepare(*c, fixture_->session);
    }
    const int pid = daemon_->pid();
    // Whatever serving a request takes once (its code, its threads' first buffers) is taken before the count.
    {
        auto warm = std::make_unique<WsTestClient>(daemon_->port(), kTestToken, "warm");
        warm->send_text(shape.request(*fixture_, -1));
        bool done = false;
        for (auto until = Clock::now() + 120s; !done && Clock::now() < until;) {
            auto m = warm->read(1s);
            if (!m.is_text()) continue;
            const auto type = type_of(m.data);
            done = std::count(shape.answers.begin(), shape.answers.end(), type) > 0 && last_piece(type, m.data);
        }
        ASSERT_TRUE(done) << "the daemon never answered " << shape.name;
    }

    auto probe_ptr = operator_probe(daemon_->port());
    auto& probe = *probe_ptr;
    ASSERT_TRUE(wait_until([&] { return probe.answers() > 0; }));
    const long idle_kb = process_status_kb(pid, "VmRSS");
    restart_peak(pid);

    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < shape.connections; ++i) {
        clients.push_back(std::make_unique<WsTestClient>(daemon_->port(), kTestToken, "burst", 4096));
        clients.back()->pause_reading(true);
    }
    // Sent back to back by clients that read nothing until the operator was answered a while.
    int n = 0;
    for (auto& c : clients)
        for (int k = 0; k < shape.per_connection; ++k) c->send_text(shape.request(*fixture_, n++));
    const int before = probe.answers();
    ASSERT_TRUE(wait_until([&] { return probe.answers() >= before + 20 || !probe.answered_all(); }, 120s));

    // Then they read: every request gets its answer or its refusal.
    for (auto& c : clients) c->pause_reading(false);
    int answered = 0, refused = 0;
    std::vector<int> left(clients.size(), shape.per_connection);
    std::vector<std::string> acknowledged;
    for (auto until = Clock::now() + 300s; Clock::now() < until;) {
        bool pending = false;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (left[i] == 0) continue;
            pending = true;
            auto m = clients[i]->read(20ms);
            if (m.kind == FrameQueue::Message::Kind::closed || m.kind == FrameQueue::Message::Kind::error)
                FAIL() << "connection " << i << " ended with " << left[i] << " answers to come: " << m.data;
            if (!m.is_text()) continue;
            const auto type = type_of(m.data);
            if (std::count(shape.refusals.begin(), shape.refusals.end(), type) > 0) {
                EXPECT_NE(m.data.find(rpc::kNoAnswerRoom), std::string::npos) << m.data.substr(0, 300);
                ++refused;
                --left[i];
            } else if (std::count(shape.answers.begin(), shape.answers.end(), type) > 0 && last_piece(type, m.data)) {
                if (auto path = json_string(m.data, "path"); path && type == "fs_action_result")
                    acknowledged.push_back(*path);
                ++answered;
                --left[i];
            }
        }
        if (!pending) break;
    }
    probe.stop();
    const long peak_kb = process_status_kb(pid, "VmHWM");
    EXPECT_EQ(answered + refused, n) << "answers lost";
    EXPECT_GT(answered, 0) << "every request was refused";
    EXPECT_TRUE(probe.answered_all()) << "the operator's request was never answered";
    for (const auto& path : acknowledged) EXPECT_EQ(fs::file_size(path), kUploadBytes) << path;
    if (kOwnAllocator) {
        EXPECT_LT(probe.longest(), 2s) << "the operator waited " << probe.longest().count() << " ms";
        EXPECT_LT(peak_kb - idle_kb, bound_kb())
            << shape.name << ": peak " << peak_kb << " kB, " << idle_kb << " kB before the burst; " << answered
            << " answered, " << refused << " refused";
    }
    for (const auto& path : acknowledged) fs::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MemoryBoundE2e, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Connections by the hundred that never read, each due a session list of 8 MB: the daemon
// holds what they are sent within its budgets, the operator is answered meanwhile, and once they
// read each gets its list, or is told there was no room for it and closed.
class UnreadConnectionsE2e : public SessionDaemonTest {};

TEST_F(UnreadConnectionsE2e, ConnectionsThatNeverReadAreHeldWithinTheBudgets) {
    auto maker = connect_typed("maker");
    const Uuid id = new_shell(*maker, "tagged");
    cm::TagSession tags;
    tags.session_id = id;
    for (int i = 0; i < 40000; ++i)
        tags.tags.push_back(std::string(200, static_cast<char>('a' + i % 26)) + std::to_string(i));
    maker->send(tags);
    ASSERT_TRUE(maker->next<sm::SessionTagsUpdated>({}, 60s));
    {
        // Made once, the list's size is known to the next connection.
        WsTestClient warm(daemon_->port(), kTestToken, "warm");
        ASSERT_TRUE(warm.read_type("session_list", 60s));
    }
    auto probe_ptr = operator_probe(daemon_->port());
    auto& probe = *probe_ptr;
    ASSERT_TRUE(wait_until([&] { return probe.answers() > 0; }, 60s));
    const int pid = daemon_->pid();
    const long idle_kb = process_status_kb(pid, "VmRSS");
    restart_peak(pid);

    std::vector<std::unique_ptr<WsTestClient>> clients;
    // They read nothing, not even their auth_result, until the end.
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<WsTestClient>(daemon_->port(), Scripted{.receive_buffer = 4096}));
        clients.back()->send_text(std::string(R"({"type":"auth","token":")") + kTestToken +
                                  R"(","client_name":"unread"})");
    }
    const int before = probe.answers();
    ASSERT_TRUE(wait_until([&] { return probe.answers() >= before + 20 || !probe.answered_all(); }, 120s));

    int listed = 0, refused = 0;
    for (auto& c : clients) {
        for (bool done = false; !done;) {
            auto m = c->read(60s);
            ASSERT_TRUE(m.is_text() || m.kind == decltype(m)::Kind::binary)
                << "a connection ended with neither its list nor a refusal: " << m.data.substr(0, 300);
            const auto type = type_of(m.data);
            if (type == "session_list") {
                ++listed;
                done = true;
            } else if (type == "error") {
                EXPECT_NE(m.data.find(rpc::kNoFirstRoom), std::string::npos) << m.data.substr(0, 300);
                ++refused;
                done = true;
            }
        }
    }
    probe.stop();
    const long peak_kb = process_status_kb(pid, "VmHWM");
    EXPECT_EQ(listed + refused, static_cast<int>(clients.size()));
    EXPECT_GT(listed, 0);
    EXPECT_TRUE(probe.answered_all()) << "the operator's request was never answered";
    if (kOwnAllocator)
        EXPECT_LT(peak_kb - idle_kb, bound_kb()) << "peak " << peak_kb << " kB, " << idle_kb << " kB before; " << listed
                                                 << " listed, " << refused << " refused";
    kill(*maker, id);
}

// A viewer that stopped reading during a flood, reading again seconds after it ended, is shown
// what the session shows now (a reset and its last screenful), not fed the backlog kept for it.
class LateViewerE2e : public SessionDaemonTest {};

TEST_F(LateViewerE2e, AViewerFarBehindIsShownThePresentNotItsBacklog) {
    auto fast = connect_typed("fast");
    auto slow = connect_typed("slow");  // a small receive buffer
    const Uuid id = new_shell(*fast, "late");
    subscribe(*fast, id, std::nullopt);
    subscribe(*slow, id, std::nullopt);
    claim(*fast, id);
    slow->frames().pause_reading(true);
    type(*fast, id,
         "yes 'ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ'\n");
    // Past what the daemon keeps for a stopped viewer, and seconds behind.
    const auto start = Clock::now();
    std::uint64_t flooded = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (auto f = fast->frames().next([](const WsFrame& f) { return f.binary; }, 100ms))
                if (auto out = parse_output_frame(*f)) flooded += out->bytes.size();
            return flooded > 64u * 1024 * 1024 && Clock::now() - start > sessions::kViewerStaleAfter + 2s;
        },
        180s))
        << flooded << " bytes flooded";
    type(*fast, id, "\x03");
    type(*fast, id, "echo present-$((6*7))\n");
    ASSERT_TRUE(output_contains(*fast, id, "present-42", nullptr, 60s));
    // The viewer comes back once what was kept for it is seconds old (a laptop that slept).
    const auto flood_ended = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - flood_ended > sessions::kViewerStaleAfter + 1s; }, 60s));

    slow->frames().pause_reading(false);
    std::uint64_t before_present = 0;
    bool reset = false;
    std::string tail;
    while (tail.find("present-42") == std::string::npos) {
        auto f = slow->frames().next([](const WsFrame& f) { return f.binary; }, 60s);
        ASSERT_TRUE(f) << "the viewer never got to the present; " << before_present << " bytes before";
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id.to_string()) continue;
        reset = reset || out->bytes.find(sessions::kTerminalResetPrefix) != std::string::npos;
        before_present += out->bytes.size();
        tail =
            (tail + out->bytes).substr(tail.size() + out->bytes.size() > 64 ? tail.size() + out->bytes.size() - 64 : 0);
    }
    EXPECT_TRUE(reset) << "no terminal reset before the present";
    EXPECT_LT(before_present, 8u * 1024 * 1024) << "the viewer was fed its backlog";
    auto notice = slow->next<sm::ClientNotice>({}, 30s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->notice.code, wire::NoticeCode::OutputLagged);
    kill(*fast, id);
}

}  // namespace
}  // namespace velk::test
