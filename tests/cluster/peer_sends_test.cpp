// The node's sends over its link table: a broadcast skips the peer it spares and cuts one whose
// queue is full where a lossy one keeps it; a snapshot too large for one message leaves its chats
// to follow it one by one, in order, as room comes; one with no room is dropped and says so; the
// final snapshot waits for every peer's to settle, or for its deadline.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/peer_sends.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/transport/send_class.hpp"
#include "daemon/core/task_scope.hpp"
#include "replication/cluster_state.hpp"
#include "support/log_capture.hpp"
#include "wire/messages.hpp"
#include "wire/state_mutation.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
namespace pm = wire::peer_message;
namespace sm = wire::state_mutation;
using K = wire::PeerMessageKind;

// Large enough for a snapshot of a few small sessions, not for the chats the cases add.
constexpr std::size_t kSmallLimit = 16 * 1024;

struct PeerSendsTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    std::vector<Uuid> cuts;
    LinkSender sender{LinkSender::Hooks{[this](const Uuid& peer) { cuts.push_back(peer); },
                                        [] { return std::chrono::milliseconds{0}; },
                                        [this](const std::shared_ptr<NodeLink>&, asio::awaitable<void> send) {
                                            asio::co_spawn(io, std::move(send), asio::detached);
                                        }}};
    replication::ClusterState state{self};
    PeerSends sends{{table, sender, state}, kSmallLimit};

    std::shared_ptr<NodeLink> linked(int peer) {
        auto link = parts_test::make_link(io, id_of(peer), std::uint64_t(peer));
        link->tasks = std::make_unique<TaskScope>();
        EXPECT_TRUE(table.add(link).registered);
        return link;
    }
    static void fill(NodeLink& link, std::size_t frames = kPeerQueueCapacity) {
        for (std::size_t i = 0; i < frames; ++i)
            ASSERT_EQ(link.queue->try_push(PeerFrame{false, "filler"}, false), Enqueued::queued);
    }
    // The frames waiting on the link's main lane, taken out.
    static std::vector<std::string> taken(NodeLink& link) {
        std::vector<std::string> out;
        while (
            link.queue->main.try_receive([&](boost::system::error_code, PeerFrame f) { out.emplace_back(f.text()); })) {
        }
        return out;
    }
    // Those that are messages, read back; fillers left out.
    static std::vector<wire::PeerMessage> messages(const std::vector<std::string>& frames) {
        std::vector<wire::PeerMessage> out;
        for (const auto& f : frames)
            if (f != "filler") out.push_back(wire::deserialize_peer_message(f));
        return out;
    }
    static void add_chat(replication::ClusterState& to, int n, std::size_t title_bytes) {
        wire::ChatRecord chat;
        chat.id = id_of(100 + n);
        chat.title = std::string(title_bytes, char('a' + n));
        ASSERT_TRUE(to.apply_mutation(wire::StateMutation(sm::ChatUpserted{chat}), std::chrono::system_clock::now()));
    }
    // Runs the io context until `done`, or for a generous while.
    template <typename Done>
    bool run_until(Done done) {
        io.restart();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
        return done();
    }
};

// Three peers, the second with a full queue, the third spared: each kind of broadcast reaches
// the first alone, and only the one that must not be missed cuts the full one.
TEST_F(PeerSendsTest, ABroadcastSparesItsExceptionAndAFullQueueCutsOnlyWhereItMustNotBeMissed) {
    struct Case {
        const char* what;
        std::function<void(PeerSends&, const Uuid& except)> send;
        K kind;
        bool full_one_cut, full_one_shed;
    };
    const std::vector<Case> cases = {
        {"a replicated change",
         [](PeerSends& s, const Uuid& except) {
             s.broadcast(wire::PeerMessage(pm::SessionRemoved{id_of(50)}), except);
         },
         K::SessionRemoved, true, false},
        {"a lossy message",
         [](PeerSends& s, const Uuid& except) {
             s.broadcast_lossy(wire::PeerMessage(pm::SessionRemoved{id_of(50)}), except);
         },
         K::SessionRemoved, false, true},
    };
    for (const auto& c : cases) {
        for (auto peer : {2, 3, 4}) table.forget(id_of(peer));
        cuts.clear();
        auto open = linked(2), full = linked(3), spared = linked(4);
        fill(*full);
        c.send(sends, id_of(4));

        const auto reached = messages(taken(*open));
        ASSERT_EQ(reached.size(), 1u) << c.what;
        EXPECT_EQ(reached[0].kind(), c.kind) << c.what;
        EXPECT_TRUE(taken(*spared).empty()) << c.what;
        EXPECT_TRUE(messages(taken(*full)).empty()) << c.what;
        EXPECT_EQ(cuts, c.full_one_cut ? std::vector<Uuid>{id_of(3)} : std::vector<Uuid>{}) << c.what;
        EXPECT_EQ(full->queue->shed.load(), c.full_one_shed) << c.what;
    }
}

// A peer with no link: a send says it did not go, an awaited one throws, and neither cuts anyone.
TEST_F(PeerSendsTest, ASendToAPeerWithNoLinkFailsWithoutCuttingAnyone) {
    const Uuid nobody = id_of(9);
    EXPECT_FALSE(sends.to(nobody, wire::PeerMessage(pm::SessionRemoved{id_of(50)})));
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                wire::PeerMessage message(pm::SessionRemoved{id_of(50)});
                co_await sends.critical(nobody, std::move(message), nullptr);
                error = "sent";
            } catch (const std::exception& e) {
                error = e.what();
            }
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return !error.empty(); }));
    EXPECT_EQ(error, "peer not connected: " + nobody.to_string());
    EXPECT_TRUE(cuts.empty());
}

// Chats that make the snapshot too large for one message follow it one by one, in their order,
// each as room comes: the snapshot takes the queue's last slot.
TEST_F(PeerSendsTest, ASnapshotTooLargeForOneMessageSendsItsChatsAfterItInOrder) {
    struct Case {
        const char* what;
        std::size_t title_bytes;
        bool split;
    };
    const Case cases[] = {
        {"chats that fit", 100, false},
        {"chats past the limit", kSmallLimit / 2, true},
    };
    for (const auto& c : cases) {
        table.forget(id_of(2));
        replication::ClusterState chatty(self);
        for (int n = 0; n < 3; ++n) add_chat(chatty, n, c.title_bytes);
        PeerSends with_chats({table, sender, chatty}, kSmallLimit);
        auto link = linked(2);
        fill(*link, kPeerQueueCapacity - 1);
        test::LogCapture log;
        with_chats.snapshot(id_of(2));

        std::vector<std::string> frames;
        const std::size_t expected = kPeerQueueCapacity + (c.split ? 3 : 0);
        ASSERT_TRUE(run_until([&] {
            for (auto& f : taken(*link)) frames.push_back(std::move(f));
            return frames.size() >= expected;
        })) << c.what;
        io.restart();
        io.poll();
        for (auto& f : taken(*link)) frames.push_back(std::move(f));
        ASSERT_EQ(frames.size(), expected) << c.what;

        const auto sent = messages(frames);
        ASSERT_FALSE(sent.empty()) << c.what;
        const auto* snapshot = sent[0].get_if<pm::StateSnapshot>();
        ASSERT_NE(snapshot, nullptr) << c.what;
        EXPECT_EQ(snapshot->state.chats.size(), c.split ? 0u : 3u) << c.what;
        EXPECT_EQ(log.has("state snapshot larger than one peer message - sending its chats one by one"), c.split)
            << c.what;
        if (!c.split) continue;
        ASSERT_EQ(sent.size(), 4u) << c.what;
        for (int n = 0; n < 3; ++n) {
            const auto* chat = sent[1 + n].get_if<pm::ChatUpserted>();
            ASSERT_NE(chat, nullptr) << c.what;
            EXPECT_EQ(chat->chat.id, id_of(100 + n)) << c.what;
            EXPECT_EQ(chat->chat.title.size(), c.title_bytes) << c.what;
        }
        EXPECT_LE(frames[kPeerQueueCapacity - 1].size(), kSmallLimit) << c.what;
    }
    EXPECT_TRUE(cuts.empty());
}

// A snapshot that finds no room is dropped, its receipt told so, and the peer keeps its link.
TEST_F(PeerSendsTest, ASnapshotWithNoRoomIsDroppedAndItsReceiptSaysSo) {
    auto link = linked(2);
    fill(*link);
    std::optional<FrameFate> fate;
    sends.snapshot(link, std::make_shared<FrameReceipt>([&](FrameFate f) { fate = f; }));
    ASSERT_TRUE(fate);
    EXPECT_EQ(*fate, FrameFate::dropped);
    EXPECT_TRUE(cuts.empty());
    EXPECT_TRUE(messages(taken(*link)).empty());
}

// The final snapshot: none to offer with no peer; with two, done once both settled, one dropped
// for no room and one taken from its queue; nothing when its deadline passes while one waits.
TEST_F(PeerSendsTest, TheFinalSnapshotWaitsForEveryPeersToSettleOrItsDeadline) {
    struct Case {
        const char* what;
        int peers;
        bool take_from_open;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::optional<std::size_t> offered;
    };
    const auto passed = std::chrono::steady_clock::now();
    const Case cases[] = {
        {"no peer", 0, false, std::nullopt, 0},
        {"both settle", 2, true, std::nullopt, 2},
        {"one waits past the deadline", 2, false, passed, std::nullopt},
    };
    for (const auto& c : cases) {
        for (auto peer : {2, 3}) table.forget(id_of(peer));
        std::shared_ptr<NodeLink> open;
        if (c.peers > 0) {
            open = linked(2);
            fill(*linked(3));
        }
        bool done = false;
        std::optional<std::size_t> offered;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                offered = co_await sends.final_snapshot(c.deadline);
                done = true;
            },
            asio::detached);
        io.restart();
        io.poll();
        // Taken out and let go, as a writer would once it wrote it.
        if (c.take_from_open) {
            EXPECT_EQ(messages(taken(*open)).size(), 1u) << c.what;
        }
        ASSERT_TRUE(run_until([&] { return done; })) << c.what;
        EXPECT_EQ(offered, c.offered) << c.what;
        if (open) taken(*open);
    }
}

}  // namespace
}  // namespace velk::cluster
