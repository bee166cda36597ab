#include "daemon/pty/input_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace velk::pty {
namespace {

TEST(InputQueue, WaitingPushesAreWrittenAsOneInPushOrder) {
    auto queue = std::make_shared<InputQueue>();
    InputSender tx(queue);
    for (const char* part : {"a", "bc", "", "d", "ef"}) ASSERT_TRUE(tx.push(part));
    EXPECT_EQ(queue->pop_coalesced(), "abcdef");
}

TEST(InputQueue, DisconnectsWhenTheLastSenderIsGoneButDeliversWhatWaits) {
    auto queue = std::make_shared<InputQueue>();
    std::optional<InputSender> tx(std::in_place, queue);
    InputSender copy = *tx;
    tx->push("x");
    tx.reset();
    EXPECT_EQ(queue->pop_coalesced(), "x");
    std::thread later([moved = std::move(copy)]() mutable { moved.push("y"); });
    later.join();
    // The copy is gone now too: the consumer learns it instead of waiting forever.
    EXPECT_EQ(queue->pop_coalesced(), "y");
    EXPECT_EQ(queue->pop_coalesced(), std::nullopt);
}

TEST(InputQueue, PushFailsAfterTheConsumerEnded) {
    auto queue = std::make_shared<InputQueue>();
    InputSender tx(queue);
    queue->close_receiver();
    EXPECT_FALSE(tx.push("late"));
    EXPECT_FALSE(InputSender().push("nowhere"));
}

// A pipe stands in for the terminal: what is written at once can be read from it.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    std::string drain() const {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(InputQueue, WritesAtOnceWhileTheWriterIsIdleAndQueuesWhatWouldBlock) {
    Pipe pipe;
    const int capacity = ::fcntl(pipe.write, F_GETPIPE_SZ);
    auto queue = std::make_shared<InputQueue>(pipe.write);
    InputSender tx(queue);
    ASSERT_TRUE(tx.push("ab"));
    EXPECT_EQ(pipe.drain(), "ab");
    // More than the pipe holds: the rest waits for the writer, and later input queues behind it.
    const std::string big(static_cast<std::size_t>(capacity) + 100, 'x');
    ASSERT_TRUE(tx.push(big));
    ASSERT_TRUE(tx.push("c"));
    EXPECT_EQ(pipe.drain().size(), static_cast<std::size_t>(capacity));
    EXPECT_EQ(queue->pop_coalesced(), std::string(100, 'x') + "c");
    // The writer is busy with what it took until it asks again: input meanwhile queues.
    ASSERT_TRUE(tx.push("d"));
    EXPECT_EQ(pipe.drain(), "");
    EXPECT_EQ(queue->pop_coalesced(), "d");
    queue->close_receiver();
    EXPECT_FALSE(tx.push("late"));
    EXPECT_EQ(pipe.drain(), "");
}

}  // namespace
}  // namespace velk::pty
