// What a node keeps of its answers to send them again after a cut is bounded, whatever a peer
// that knows the cluster's secret does: it asks for large answers and cuts its link every 0.3 s.
// The node's memory stays within a few hundred MB, and the answers of another peer whose link was
// cut still reach it on its next link.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_support.hpp"
#include "util/random.hpp"
#include "wire/messages.hpp"

namespace velk::test::replay_bound {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace pm = wire::peer_message;

class ReplayBoundE2e : public ScriptedPeerE2e {
protected:
    pm::ForwardedRequest forwarded(const wire::ClientMessage& request) {
        return pm::ForwardedRequest{Uuid::new_v4(), wire::serialize_client_message(request), 4};
    }
};

TEST_F(ReplayBoundE2e, APeerThatCutsItsLinksUnderLargeAnswersCannotMakeTheNodeHoardThem) {
    TempDir dir;
    // Random bytes: 2 MiB read as binary is an answer of about 2.7 MB.
    std::string data(2u << 20, '\0');
    fill_random(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
    write_file(dir.path() / "large.bin", data);
    cm::FsReadBinary read;
    read.path = (dir.path() / "large.bin").string();
    const wire::ClientMessage large(read);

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

}  // namespace
}  // namespace velk::test::replay_bound
