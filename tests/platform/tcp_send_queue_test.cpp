// What the kernel reports of a TCP socket's outgoing bytes: what its far end has not yet taken, and
// what it acknowledged; and the bound on what it keeps unsent. Over loopback, with a far end that
// reads nothing and then everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/tcp_send_queue.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace {

struct Pair {
    int sender = -1, receiver = -1;
    ~Pair() {
        if (sender >= 0) ::close(sender);
        if (receiver >= 0) ::close(receiver);
    }
};

Pair connected_pair() {
    Pair p;
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    p.sender = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(p.sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
    p.receiver = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    return p;
}

TEST(TcpSendQueue, ReportsWhatTheFarEndHasNotTakenAndWhatItAcknowledged) {
    Pair p = connected_pair();
    ASSERT_GE(p.receiver, 0);
    auto before = platform::tcp_send_queue(p.sender);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->unacked, 0u);
    // The far end reads nothing: what does not fit its window stays with the sender.
    const std::string block(64 * 1024, 'x');
    std::size_t written = 0;
    for (int i = 0; i < 200; ++i) {
        const auto n = ::send(p.sender, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    auto held = platform::tcp_send_queue(p.sender);
    ASSERT_TRUE(held);
    EXPECT_GT(held->unacked, 0u);
    EXPECT_LT(held->acked, written);
    // Once it reads everything, everything is acknowledged.
    std::string buf(1 << 20, '\0');
    std::size_t read = 0;
    while (read < written) {
        const auto n = ::recv(p.receiver, buf.data(), buf.size(), 0);
        ASSERT_GT(n, 0);
        read += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(wait_until([&] {
        auto after = platform::tcp_send_queue(p.sender);
        return after && after->unacked == 0 && after->acked >= written;
    }));
}

TEST(TcpSendQueue, TheUnsentBoundIsTakenAndLifted) {
    Pair p = connected_pair();
    EXPECT_TRUE(platform::limit_unsent(p.sender, 32 * 1024));
    EXPECT_TRUE(platform::limit_unsent(p.sender, 0));
    // No TCP socket: nothing to report.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_FALSE(platform::tcp_send_queue(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace velk::test
