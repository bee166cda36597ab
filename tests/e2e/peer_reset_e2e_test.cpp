// Two real velkd processes, in a network namespace of the test's own so that nftables can hold
// back what one sends: a member frozen (SIGSTOP) long enough for its peer to close their link as
// dead, thawed before it hears of that, forwards a read on the link, and only the reset its
// write draws tells it the far end had closed it. The read is asked again on the next link and
// answered at once, instead of waiting out the reconnect grace for an answer that is not coming.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>

#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"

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
        if (cluster_ && cluster_->process(0).running()) cluster_->process(0).signal(SIGCONT);
    }

    bool nft(const std::string& commands) {
        const auto file = scratch_.path() / "rules.nft";
        write_file(file, commands);
        return run_shell("nft -f " + file.string());
    }
    // Packets of the size of the forwarded read below that node 0 sent to node 1.
    long big_packets_sent() {
        const auto out = scratch_.path() / "counter.txt";
        if (!run_shell("nft list counter inet velk_reset asked > " + out.string())) return -1;
        const std::string text = read_file(out);
        const auto at = text.find("packets ");
        return at == std::string::npos ? -1 : std::stol(text.substr(at + 8));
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
    // once this table goes; a's packets larger than any but the read below are counted.
    ASSERT_TRUE(nft("table inet velk_reset {\n"
                    "  counter asked {}\n"
                    "  chain out {\n"
                    "    type filter hook output priority 0;\n"
                    "    tcp dport " + pb + " meta length > 16000 counter name asked\n"
                    "    tcp sport " + pa + " meta length > 16000 counter name asked\n"
                    "    tcp sport " + pb + " tcp flags & (fin | rst) != 0 drop\n"
                    "    tcp dport " + pa + " tcp flags & (fin | rst) != 0 drop\n"
                    "  }\n"
                    "}\n"));
    auto asker = cluster_->client(0, "reset-test");
    cluster_->process(0).signal(SIGSTOP);
    ASSERT_TRUE(wait_until([&] {
        return cluster_->process(1).stderr_text().find("peer link silent past its liveness limit - closing it as dead peer=" +
                                                       a.id.to_string()) != std::string::npos;
    }, 30s)) << cluster_->logs();
    const long before = big_packets_sent();
    ASSERT_GE(before, 0);
    // Read by a as it thaws, and forwarded on the link it still holds.
    const std::string path = std::string(20000, 'n') + ".md";
    asker->send_text(R"({"type":"read_note","path":")" + path + R"(","node_id":")" + b.id.to_string() + "\"}");
    cluster_->process(0).signal(SIGCONT);
    ASSERT_TRUE(wait_until([&] { return big_packets_sent() > before; }, 10s)) << cluster_->logs();
    // b's reset now reaches a, at a's next resend of the read.
    ASSERT_TRUE(nft("delete table inet velk_reset\n"));
    const auto reset = std::chrono::steady_clock::now();
    auto answer = asker->next([](const WsFrame& f) {
        const auto type = json::parse(f.data).find("type")->as_string();
        return type == "note_error" || type == "note_content" || type == "error";
    }, 30s);
    const auto waited = std::chrono::steady_clock::now() - reset;
    ASSERT_TRUE(answer) << cluster_->logs();
    // b's own answer: no such note.
    const auto reply = json::parse(answer->data);
    const std::string message = reply.find("message") ? reply.find("message")->as_string() : "";
    EXPECT_EQ(reply.find("type")->as_string(), "note_error") << message;
    EXPECT_EQ(message.find("failed to reach target node"), std::string::npos) << message;
    // The grace is 8 s; a redials b at once.
    EXPECT_LT(waited, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n"
                          << cluster_->logs();
}

}  // namespace
}  // namespace velk::test
