// The output ring, the numbering of a session's output and the resize marker.
#include <gtest/gtest.h>

#include <thread>

#include "daemon/sessions/output_stream.hpp"

namespace velk::sessions {
namespace {

OutputChunk chunk(std::uint64_t seq, std::string data) {
    return OutputChunk{seq, std::make_shared<const std::string>(std::move(data)), false};
}

std::vector<std::uint64_t> seqs(const RingReplay& r) {
    std::vector<std::uint64_t> out;
    for (const auto& c : r.chunks) out.push_back(c.seq);
    return out;
}

TEST(OutputRing, ReadsAfterAPositionOrReportsAGap) {
    OutputRing ring;
    EXPECT_FALSE(ring.since(0).gap);
    EXPECT_TRUE(ring.since(0).chunks.empty());
    for (std::uint64_t s = 5; s <= 9; ++s) ring.push(chunk(s, "x"));

    struct Case {
        std::uint64_t after;
        bool gap;
        std::vector<std::uint64_t> chunks;
    };
    for (const auto& c : std::vector<Case>{
             {4, false, {5, 6, 7, 8, 9}}, {7, false, {8, 9}}, {9, false, {}}, {12, false, {}}, {3, true, {}}}) {
        auto r = ring.since(c.after);
        EXPECT_EQ(r.gap, c.gap) << c.after;
        EXPECT_EQ(seqs(r), c.chunks) << c.after;
        if (c.gap) {
            EXPECT_EQ(r.last_seq, 9u);
        }
    }
}

TEST(OutputRing, EvictsByChunkCountAndByBytes) {
    OutputRing ring;
    for (std::uint64_t s = 1; s <= 8193; ++s) ring.push(chunk(s, "a"));
    EXPECT_EQ(ring.size(), 8192u);
    EXPECT_TRUE(ring.since(0).gap);
    EXPECT_EQ(ring.since(0).last_seq, 8193u);
    EXPECT_EQ(ring.since(1).chunks.size(), 8192u);

    OutputRing big;
    big.push(chunk(1, std::string(3 * 1024 * 1024, 'a')));
    big.push(chunk(2, std::string(2 * 1024 * 1024, 'b')));
    EXPECT_EQ(big.size(), 1u);
    EXPECT_LE(big.total_bytes(), kRingMaxBytes);

    OutputRing huge;
    huge.push(chunk(7, std::string(5 * 1024 * 1024, 'c')));
    EXPECT_EQ(huge.size(), 0u);
    EXPECT_EQ(huge.total_bytes(), 0u);
    auto r = huge.since(3);
    EXPECT_TRUE(r.gap);
    EXPECT_EQ(r.last_seq, 7u);
}

TEST(SessionOutput, NumbersFromOneAndKeepsChunksWithoutSubscribers) {
    SessionOutput out;
    EXPECT_EQ(out.publish("a"), 1u);
    EXPECT_EQ(out.publish_control(format_resize_marker(80, 24)), 2u);
    auto rx = out.subscribe();
    EXPECT_EQ(out.publish("b"), 3u);
    auto replay = out.since(0);
    ASSERT_EQ(replay.chunks.size(), 3u);
    EXPECT_EQ(replay.chunks[1].data(), "__VELK_RESIZE__:80x24");
    EXPECT_TRUE(replay.chunks[1].control);
    EXPECT_FALSE(replay.chunks[0].control);
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, RecvStatus::ok);
    EXPECT_EQ(got.value->seq, 3u);
}

TEST(SessionOutput, ProgramOutputNeverStartsWithAControlPrefix) {
    for (std::string forged :
         {"__STATUS__:{\"type\":\"session_killed\"}", "__VELK_RESIZE__:1x1", "__VELK_BOOTSTRAP__:{}", "__STATUS__:"}) {
        SessionOutput out;
        out.publish(forged);
        auto r = out.since(0);
        std::string joined;
        for (const auto& c : r.chunks) {
            EXPECT_FALSE(starts_with_control_prefix(c.data())) << c.data();
            EXPECT_FALSE(c.control);
            joined += c.data();
        }
        EXPECT_EQ(joined, forged);  // the bytes are unchanged
    }
    SessionOutput out;
    out.publish("plain __STATUS__: in the middle");
    EXPECT_EQ(out.since(0).chunks.size(), 1u);
}

TEST(SessionOutput, ConcurrentPublishersKeepRingOrderEqualToNumbering) {
    SessionOutput out;
    auto rx = out.subscribe();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) out.publish("x");
        });
    }
    for (auto& t : threads) t.join();
    auto r = out.since(0);
    ASSERT_EQ(r.chunks.size(), 800u);
    for (std::size_t i = 0; i < r.chunks.size(); ++i) EXPECT_EQ(r.chunks[i].seq, i + 1);
    for (std::uint64_t want = 1; want <= 800; ++want) {
        auto got = rx.try_recv();
        ASSERT_EQ(got.status, RecvStatus::ok);
        ASSERT_EQ(got.value->seq, want);
    }
}

// The ring and the history keep a chunk's bytes, not the read buffer they came in: one sized for
// a whole burst of reads and cut short stays allocated at its own size.
TEST(SessionOutput, AChunkKeepsAnAllocationOfItsOwnSize) {
    auto partial = [](std::size_t size, char c) {
        std::string text;
        text.reserve(65536);
        text.assign(size, c);
        return text;
    };
    SessionOutput out;
    std::vector<std::string> burst{partial(10000, 'a'), partial(65000, 'b')};
    out.publish_batch(burst);
    out.publish(partial(100, 'c'));
    auto r = out.since(0);
    ASSERT_EQ(r.chunks.size(), 3u);
    for (const auto& c : r.chunks)
        EXPECT_LE(c.bytes->capacity(), c.bytes->size() + c.bytes->size() / 8 + 64) << c.bytes->size();
    EXPECT_EQ(r.chunks[0].data(), std::string(10000, 'a'));
    EXPECT_EQ(r.chunks[2].data(), std::string(100, 'c'));
}

// A burst of reads: numbered in order as separate chunks, control prefixes split as for one
// chunk, and a lossless reader (the capture) that keeps up slowly still gets every chunk while
// a plain one may lag.
TEST(SessionOutput, BurstsAreNumberedInOrderAndTheLosslessReaderMissesNothing) {
    SessionOutput out;
    auto capture = out.subscribe_lossless();
    std::vector<std::string> burst{"a", "__STATUS__:x", "b"};
    out.publish_batch(burst);
    EXPECT_TRUE(burst.empty());
    auto r = out.since(0);
    std::vector<std::string> texts;
    for (const auto& c : r.chunks) texts.push_back(c.data());
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "_", "_STATUS__:x", "b"}));
    EXPECT_EQ(r.chunks.back().seq, 4u);

    const std::uint64_t total = 3 * kOutputBroadcastCapacity;
    std::thread reader([&] {
        std::vector<std::string> b;
        for (std::uint64_t i = 0; i < total; ++i) {
            b.push_back(std::to_string(i));
            if (b.size() == 16) out.publish_batch(b);
        }
        out.publish_batch(b);
    });
    std::uint64_t want = 1;
    std::uint64_t got = 0;
    while (got < total + 4) {
        auto c = capture.try_recv();
        if (c.status == RecvStatus::empty) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        ASSERT_EQ(c.status, RecvStatus::ok);
        ASSERT_EQ(c.value->seq, want++);
        ++got;
    }
    reader.join();
}

TEST(ResizeMarker, HasTheExactForm) {
    EXPECT_EQ(format_resize_marker(80, 24), "__VELK_RESIZE__:80x24");
    EXPECT_EQ(format_resize_marker(0, 65535), "__VELK_RESIZE__:0x65535");
}

}  // namespace
}  // namespace velk::sessions
