// What a node keeps of its answers to send them again after a cut is bounded, whatever a peer
// that knows the cluster's secret does: it asks for large answers and cuts its link every 0.3 s.
// The node's memory stays within a few hundred MB, and the answers of another peer whose link was
// cut still reach it on its next link.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "util/random.hpp"
#include "wire/messages.hpp"

namespace velk::test::replay_bound {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;

// A read of a file of 2 MiB of random bytes made in `dir`: read as binary, an answer of about 2.7 MB.
wire::ClientMessage large_binary_read(const TempDir& dir) {
    std::string data(2u << 20, '\0');
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
    write_file(dir.path() / "large.bin", data);
    cm::FsReadBinary read;
    read.path = (dir.path() / "large.bin").string();
    return wire::ClientMessage(read);
}

class ReplayBoundE2e : public ScriptedPeerE2e {
protected:
    pm::ForwardedRequest forwarded(const wire::ClientMessage& request) {
        return pm::ForwardedRequest{Uuid::new_v4(), wire::serialize_client_message(request), 4};
    }
};

TEST_F(ReplayBoundE2e, APeerThatCutsItsLinksUnderLargeAnswersCannotMakeTheNodeHoardThem) {
    TempDir dir;
    const wire::ClientMessage large = large_binary_read(dir);

    const int pid = cluster_.process(0).pid();
    const long base_kb = process_status_kb(pid, "VmRSS");
    peer_->close();
    peer_.reset();
    int links = 0;
    for (const auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until; ++links) {
        auto link = hello();
        ASSERT_TRUE(link) << "link " << links;
        for (int i = 0; i < 16; ++i) send_peer(*link, forwarded(large));
        // The attack's own pace: the link is cut while the answers come.
        std::this_thread::sleep_for(300ms);
        link->close();
    }
    const long peak_kb = process_status_kb(pid, "VmHWM");
    std::cerr << links << " links cut under large answers: RSS " << base_kb / 1024 << " MiB before, peak "
              << peak_kb / 1024 << " MiB\n";
    EXPECT_LT(peak_kb - base_kb, 400L * 1024) << "peak " << peak_kb << " kB, base " << base_kb << " kB";
    ASSERT_TRUE(cluster_.process(0).running());

    // Another member's link is cut with its request's answer on the way: the answer comes on its
    // next link, the flood's answers notwithstanding.
    const Uuid other = Uuid::parse("fffffffe-ffff-4fff-bfff-ffffffffffff");
    const int port = cluster_.node(0).peer_port;
    auto cut = fake_peer(port, cluster_.options().cluster_token, other);
    const auto request = forwarded(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    send_peer(*cut, request);
    cut->close();
    auto next = fake_peer(port, cluster_.options().cluster_token, other);
    EXPECT_TRUE(forwarded_response(*next, request.request_id, 30s)) << "the answer was lost with its link\n" << log();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps what is freed aside (64 MB of it, here answers of 2.7 MB) and
// shadows what it hands out: its figures are its own. With one link that does not read, the peak
// grows 130 to 190 MB over the base there, 65 to 90 MB on the daemon's allocator.
constexpr bool kOwnAllocator = false;
#else
constexpr bool kOwnAllocator = true;
#endif

// Answers queued on a link that stands but does not read count in the same bound: links that
// each ask for many large answers and never read leave the node's memory within it, what finds no
// room is answered with an error that says so, and a link that reads gets every answer.
struct StandingFlood {
    const char* name;
    int links;  // links that ask and never read
};
void PrintTo(const StandingFlood& c, std::ostream* os) { *os << c.name; }

class StandingLinksE2e : public ScriptedPeerE2e, public ::testing::WithParamInterface<StandingFlood> {
protected:
    StandingLinksE2e() : ScriptedPeerE2e(logs_answers()) {}
    static TestCluster::Options logs_answers() {
        auto options = one_node();
        options.env["SPDLOG_LEVEL"] = "debug";
        return options;
    }
    static pm::ForwardedRequest forwarded(const wire::ClientMessage& request) {
        return pm::ForwardedRequest{Uuid::new_v4(), wire::serialize_client_message(request), 4};
    }
    std::size_t answered() {
        const auto text = log();
        std::size_t n = 0;
        for (auto at = text.find("answering forwarded request"); at != std::string::npos;
             at = text.find("answering forwarded request", at + 1))
            ++n;
        return n;
    }
};

// The replies an answer holds: the file's bytes, or the read's error that there was no room for them.
enum class Answer { data, no_room, other };
Answer answer_of(const pm::ForwardedResponse& response) {
    const auto replies = decode_array_strictly(response.payload);
    if (replies.size() != 1) return Answer::other;
    if (const auto* content = replies.front().get_if<wire::server_message::FsBinaryContent>())
        return content->data.empty() ? Answer::other : Answer::data;
    if (const auto* error = replies.front().get_if<wire::server_message::FsError>())
        return error->message.find("no room") != std::string::npos ? Answer::no_room : Answer::other;
    return Answer::other;
}

TEST_P(StandingLinksE2e, AnswersQueuedOnLinksThatDoNotReadStayWithinTheBound) {
    constexpr int kAsked = 64;
    constexpr long kPeerRoomKb = 8 * 1024, kAllRoomKb = 64 * 1024;
    const auto shape = GetParam();
    TempDir dir;
    const wire::ClientMessage large = large_binary_read(dir);

    const int pid = cluster_.process(0).pid();
    const long base_kb = process_status_kb(pid, "VmRSS");
    const int port = cluster_.node(0).peer_port;
    std::vector<std::unique_ptr<WsTestClient>> stuck;
    for (int i = 0; i < shape.links; ++i) {
        auto id = Uuid::parse("fffffff0-ffff-4fff-bfff-ffffffffff" + std::to_string(10 + i));
        stuck.push_back(fake_peer(port, cluster_.options().cluster_token, id));
        for (int r = 0; r < kAsked; ++r) send_peer(*stuck.back(), forwarded(large));
    }
    // They say something now and then, as a member does, so that none looks dead.
    const auto keep_alive = [&] {
        keep_talking();
        for (auto& link : stuck) beat_as_a_member(*link);
    };
    // A link that reads, asking as much at the same time; its answers come in any order.
    std::set<Uuid> asked;
    for (int r = 0; r < kAsked; ++r) {
        auto request = forwarded(large);
        asked.insert(request.request_id);
        send_peer(*peer_, request);
    }
    std::map<Answer, int> read_by_reader;
    for (const auto until = std::chrono::steady_clock::now() + 120s; !asked.empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << asked.size() << " answers never came\n" << log();
        auto answer = read_peer<pm::ForwardedResponse>(*peer_, 1s);
        keep_alive();
        if (!answer) {
            ASSERT_FALSE(peer_->wait_ended(0ms)) << "the link that reads ended\n" << log();
            continue;
        }
        ASSERT_EQ(asked.erase(answer->request_id), 1u) << "an answer to no request of the link";
        ++read_by_reader[answer_of(*answer)];
    }
    EXPECT_EQ(read_by_reader[Answer::data], kAsked) << read_by_reader[Answer::no_room] << " refused";

    const std::size_t all = static_cast<std::size_t>(kAsked) * (shape.links + 1);
    ASSERT_TRUE(wait_until(
        [&] {
            keep_alive();
            return answered() >= all;
        },
        120s))
        << answered() << " of " << all << " answered";
    const long peak_kb = process_status_kb(pid, "VmHWM");
    const long bound_kb = std::min(kPeerRoomKb * (shape.links + 1), kAllRoomKb);
    std::cerr << shape.links << " links not reading: RSS " << base_kb / 1024 << " MiB before, peak " << peak_kb / 1024
              << " MiB\n";
    if (kOwnAllocator)
        EXPECT_LT(peak_kb - base_kb, 2 * bound_kb + 128 * 1024)
            << "peak " << peak_kb << " kB, base " << base_kb << " kB";
    ASSERT_TRUE(cluster_.process(0).running());

    // Read at last, each link has an answer for every request: what found room has the file,
    // the rest the error.
    std::map<Answer, int> read_late;
    for (auto& link : stuck)
        for (int r = 0; r < kAsked; ++r) {
            keep_alive();
            auto answer = read_peer<pm::ForwardedResponse>(*link, 60s);
            ASSERT_TRUE(answer) << "answer " << r << " of a link that did not read is missing\n" << log();
            ++read_late[answer_of(*answer)];
        }
    EXPECT_EQ(read_late[Answer::other], 0);
    EXPECT_GT(read_late[Answer::no_room], 0) << "every answer found room";
}

INSTANTIATE_TEST_SUITE_P(Shapes, StandingLinksE2e,
                         ::testing::Values(StandingFlood{"one_link", 1}, StandingFlood{"eight_links", 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test::replay_bound
