#include "daemon/pty/input_queue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velk::pty {
namespace {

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
        if (read >= 0) ::close(read);
        ::close(write);
    }
    std::string drain() const {
        std::string out;
        char buf[65536];
        for (ssize_t n; (n = ::read(read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    std::size_t fill() const {
        const std::string block(4096, '.');
        std::size_t n = 0;
        for (ssize_t w; (w = ::write(write, block.data(), block.size())) > 0;) n += static_cast<std::size_t>(w);
        return n;
    }
};

struct Queue {
    Pipe pipe;
    int wakes = 0;
    std::shared_ptr<InputQueue> queue = std::make_shared<InputQueue>(pipe.write, [this] { ++wakes; });
    InputSender tx{queue};
};

TEST(InputQueue, WaitingPushesAreWrittenAsOneInPushOrder) {
    Queue q;
    const auto filled = q.pipe.fill();
    for (const char* part : {"a", "bc", "", "d", "ef"}) ASSERT_TRUE(q.tx.push(part));
    // The writer is woken once, when input first has to wait.
    EXPECT_EQ(q.wakes, 1);
    EXPECT_EQ(q.pipe.drain().size(), filled);
    int err = 0;
    EXPECT_EQ(q.queue->write_waiting(err), InputQueue::Written::all);
    EXPECT_EQ(q.pipe.drain(), "abcdef");
}

TEST(InputQueue, WritesAtOnceWhileNothingWaitsAndQueuesWhatWouldBlock) {
    Queue q;
    const int capacity = ::fcntl(q.pipe.write, F_GETPIPE_SZ);
    ASSERT_TRUE(q.tx.push("ab"));
    EXPECT_EQ(q.pipe.drain(), "ab");
    EXPECT_EQ(q.wakes, 0);
    // More than the pipe holds: the rest waits for the writer, and later input queues behind it.
    const std::string big(static_cast<std::size_t>(capacity) * 3 + 100, 'x');
    ASSERT_TRUE(q.tx.push(big));
    ASSERT_TRUE(q.tx.push("c"));
    EXPECT_EQ(q.wakes, 1);
    std::string written = q.pipe.drain();
    EXPECT_EQ(written.size(), static_cast<std::size_t>(capacity));
    int err = 0;
    // The terminal takes a pipe's worth at a time: a paste goes on where it was cut.
    while (q.queue->write_waiting(err) == InputQueue::Written::blocked) written += q.pipe.drain();
    written += q.pipe.drain();
    EXPECT_EQ(written, big + "c");
    // Nothing waits any more: the next push is written at once again.
    ASSERT_TRUE(q.tx.push("d"));
    EXPECT_EQ(q.pipe.drain(), "d");
    EXPECT_EQ(q.wakes, 1);
}

TEST(InputQueue, AHungUpTerminalEndsTheWriterAndLaterPushesFail) {
    Queue q;
    q.pipe.fill();
    ASSERT_TRUE(q.tx.push("waits"));
    ::close(q.pipe.read);
    q.pipe.read = -1;
    int err = 0;
    EXPECT_EQ(q.queue->write_waiting(err), InputQueue::Written::failed);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(q.queue->closed());
    EXPECT_FALSE(q.tx.push("late"));
}

TEST(InputQueue, PushFailsOnceClosed) {
    Queue q;
    q.queue->close();
    EXPECT_FALSE(q.tx.push("late"));
    EXPECT_EQ(q.pipe.drain(), "");
    EXPECT_FALSE(InputSender().push("nowhere"));
}

}  // namespace
}  // namespace velk::pty
