// Two real velkd processes, in a network namespace of the test's own so that nftables can hold
// back what one sends: a member frozen (SIGSTOP) long enough for its peer to close their link as
// dead, thawed before it hears of that, forwards a read on the link, and only the reset its
// write draws tells it the far end had closed it. The read is asked again on the next link and
// answered at once, instead of waiting out the reconnect grace for an answer that is not coming.
// And the other way round: the peer's read on its new link is answered on that link.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

class PeerResetE2e : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_own_network() || !run_shell("nft list tables > /dev/null 2>&1"))
            GTEST_SKIP() << "needs a network namespace of its own with nftables";
        TestCluster::Options options;
        options.nodes = 2;
        cluster_.emplace(options);
        ASSERT_TRUE(cluster_->start_all());
    }
    void TearDown() override {
        if (cluster_)
            for (int i : {0, 1})
                if (cluster_->process(i).running()) cluster_->process(i).signal(SIGCONT);
    }

    bool nft(const std::string& commands) {
        const auto file = scratch_.path() / "rules.nft";
        write_file(file, commands);
        return run_shell("nft -f " + file.string());
    }
    // The bytes of node 0's packets to node 1 larger than its beats: the forwarded read below,
    // whether it leaves in one packet or in several, is the only thing that large it sends then.
    long large_bytes_sent() {
        const auto out = scratch_.path() / "counter.txt";
        if (!run_shell("nft list counter inet velk_reset asked > " + out.string())) return -1;
        const std::string text = read_file(out);
        const auto at = text.find("bytes ");
        return at == std::string::npos ? -1 : std::stol(text.substr(at + 6));
    }

    // Cuts every connection standing between the two nodes now, as a partition does, and keeps
    // it cut, as TCP's backed-off resends after a heal do for a while; later connections pass.
    bool cut_standing_links() {
        const std::set<std::string> peer_ports{std::to_string(cluster_->node(0).peer_port),
                                               std::to_string(cluster_->node(1).peer_port)};
        const auto out = scratch_.path() / "ss.txt";
        if (!run_shell("ss -Htn state established > " + out.string())) return false;
        std::istringstream lines(read_file(out));
        std::set<std::string> far_ports;  // the end of each that is not a peer port
        for (std::string recv_q, send_q, local, remote; lines >> recv_q >> send_q >> local >> remote;) {
            const auto port = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };
            if (peer_ports.contains(port(local)))
                far_ports.insert(port(remote));
            else if (peer_ports.contains(port(remote)))
                far_ports.insert(port(local));
        }
        if (far_ports.empty()) return false;
        std::string set;
        for (const auto& p : far_ports) set += (set.empty() ? "" : ", ") + p;
        return nft(
            "table inet velk_reset {\n"
            "  chain out {\n"
            "    type filter hook output priority 0;\n"
            "    tcp sport { " +
            set +
            " } drop\n"
            "    tcp dport { " +
            set +
            " } drop\n"
            "  }\n"
            "}\n");
    }
    std::size_t count_in_log(int i, const std::string& text) {
        const std::string log = cluster_->process(i).stderr_text();
        std::size_t n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    TempDir scratch_;
    std::optional<TestCluster> cluster_;
};

TEST_F(PeerResetE2e, AReadOnALinkItsFarEndClosedAsDeadIsAskedAgainOnTheNextLink) {
    auto& a = cluster_->node(0);
    auto& b = cluster_->node(1);
    const std::string pa = std::to_string(a.peer_port), pb = std::to_string(b.peer_port);
    // A connection between them has one end on a peer port: b's packets to a leave from b's port
    // or go to a's. Their FIN and RST are held back, so that a learns of b closing a link only
    // once this table goes; a's packets larger than its beats are counted.
    ASSERT_TRUE(
        nft("table inet velk_reset {\n"
            "  counter asked {}\n"
            "  chain out {\n"
            "    type filter hook output priority 0;\n"
            "    tcp dport " +
            pb +
            " meta length > 1400 counter name asked\n"
            "    tcp sport " +
            pa +
            " meta length > 1400 counter name asked\n"
            "    tcp sport " +
            pb +
            " tcp flags & (fin | rst) != 0 drop\n"
            "    tcp dport " +
            pa +
            " tcp flags & (fin | rst) != 0 drop\n"
            "  }\n"
            "}\n"));
    auto asker = cluster_->typed_client(0, "reset-test");
    cluster_->process(0).signal(SIGSTOP);
    ASSERT_TRUE(wait_until(
        [&] {
            return cluster_->process(1).stderr_text().find(
                       "peer link silent past its liveness limit - closing it as dead peer=" + a.id.to_string()) !=
                   std::string::npos;
        },
        30s))
        << cluster_->logs();
    const long before = large_bytes_sent();
    ASSERT_GE(before, 0);
    // Read by a as it thaws, and forwarded on the link it still holds.
    const std::string path = std::string(20000, 'n') + ".md";
    asker->send(wire::client_message::ReadNote{path, b.id.to_string()});
    cluster_->process(0).signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return large_bytes_sent() >= before + static_cast<long>(path.size()); }, 10s))
        << cluster_->logs();
    // b's reset now reaches a, at a's next resend of the read.
    ASSERT_TRUE(nft("delete table inet velk_reset\n"));
    const auto reset = std::chrono::steady_clock::now();
    using Reply = wire::ServerMessage::Kind;
    auto answer = asker->next_matching(
        [](const wire::ServerMessage& m) {
            return m.kind() == Reply::NoteError || m.kind() == Reply::NoteContent || m.kind() == Reply::Error;
        },
        30s);
    const auto waited = std::chrono::steady_clock::now() - reset;
    ASSERT_TRUE(answer) << cluster_->logs();
    // b's own answer: no such note.
    const auto* note_error = answer->get_if<wire::server_message::NoteError>();
    ASSERT_TRUE(note_error) << wire::serialize_server_message(*answer);
    const std::string message = note_error->message;
    EXPECT_EQ(message.find("failed to reach target node"), std::string::npos) << message;
    // The grace is 8 s; a redials b at once.
    EXPECT_LT(waited, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n"
                          << cluster_->logs();
}

// Of two crossed connections the lower node id keeps the one it registered. Frozen and cut off
// past its peer's liveness limit, it is thawed still holding the link its peer closed,
// and the peer, which dialled anew, asks it for its tasks there: the answer goes back on the
// peer's new link, not into the closed one, where it was lost and the listing waited out its
// whole time-out.
TEST_F(PeerResetE2e, AReadOnThePeersNewLinkIsAnsweredThereWhileTheOldOneIsUnheardOf) {
    namespace sm = wire::server_message;
    const int low = cluster_->node(0).id < cluster_->node(1).id ? 0 : 1, high = 1 - low;
    const std::string low_id = cluster_->node(low).id.to_string();
    auto writer = cluster_->typed_client(low, "writer");
    auto create = never_due_task("kept", "true", "/tmp");
    create.node_id = low_id;
    writer->send(create);
    const auto made = writer->next<sm::TaskCreated>({}, 60s);
    ASSERT_TRUE(made) << cluster_->logs();
    const auto task_id = made->task.id;
    ASSERT_TRUE(cut_standing_links());
    const std::string dead_line = "peer link silent past its liveness limit - closing it as dead peer=" + low_id;
    const std::string linked_line = "connected to peer (";
    const auto links_before = count_in_log(high, linked_line);
    cluster_->process(low).signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return count_in_log(high, dead_line) > 0; }, 30s)) << cluster_->logs();
    cluster_->process(low).signal(SIGCONT);
    // The peer's new link; the thawed end never heard the old one close.
    ASSERT_TRUE(wait_until([&] { return count_in_log(high, linked_line) > links_before; }, 30s)) << cluster_->logs();
    auto reader = cluster_->typed_client(high, "reader");
    reader->send(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
    const auto list = reader->next<sm::TaskList>({}, 60s);
    ASSERT_TRUE(list) << cluster_->logs();
    const auto text = wire::serialize_server_message(*list);
    EXPECT_TRUE(list->unreachable_nodes.empty()) << text;
    EXPECT_TRUE(std::any_of(list->tasks.begin(), list->tasks.end(), [&](const auto& t) { return t.id == task_id; }))
        << text;
}

}  // namespace
}  // namespace velk::test
