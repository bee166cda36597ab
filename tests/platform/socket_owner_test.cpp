/*
 * Checks how the account that holds one end of a TCP connection is found, first in hand-written
 * rows of the kernel's connection table and then on live loopback sockets. The lookups take the
 * end whose owner is wanted first and the opposite end second. A further test checks which
 * listeners are accepted as receivers of a secret. The cases with a second account fork a child
 * that becomes nobody; it reports its steps over the pipe `ready` and keeps its sockets open until
 * a byte arrives on `done`. Those cases need root and are skipped without it.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::platform {
namespace {

// The port is given in host order and swapped for the sockaddr; 0xA1B2 is port 41394.
TcpEnd v4_end(const char* address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &in.sin_addr);
    return *TcpEnd::from(reinterpret_cast<sockaddr*>(&in));
}

TcpEnd v6_end(const char* address, std::uint16_t port) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &in6.sin6_addr);
    return *TcpEnd::from(reinterpret_cast<sockaddr*>(&in6));
}

// `peer` picks the far end, which needs a connected socket. sockaddr_storage has room for IPv4 and
// IPv6. A failed call is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value.
TcpEnd end_of(int fd, bool peer) {
    sockaddr_storage address{};
    socklen_t size = sizeof(address);
    EXPECT_EQ(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
                   : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size),
              0);
    return *TcpEnd::from(reinterpret_cast<sockaddr*>(&address));
}

// A child that has become `account` and ends with what `work` yields (2 when it could not become it).
pid_t fork_as(const passwd& account, const std::function<int()>& work) {
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root's, the process may not take
        // another group. _exit rather than exit keeps the child from flushing buffers and running
        // exit handlers it copied from the test.
        if (::setresgid(account.pw_gid, account.pw_gid, account.pw_gid) != 0 ||
            ::setresuid(account.pw_uid, account.pw_uid, account.pw_uid) != 0)
            ::_exit(2);
        ::_exit(work());
    }
    return child;
}

// Reads to the end of the stream instead of asking for the size, which files under /proc report as
// 0. A file that cannot be opened gives an empty string.
std::string file_text(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* kHead =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(SocketOwnerTable, NamesTheAccountOfAHeldConnectionOnly) {
    const auto client = v4_end("127.0.0.1", 0xA1B2);
    const auto daemon = v4_end("127.0.0.1", 0x1F90);
    struct Case {
        const char* line;
        std::optional<uid_t> owner;
    };
    // The rows in states 06, 05 and 03 carry uid 0 and inode 0: no process holds a socket for
    // them, so taking the uid column as it stands would name root as the owner.
    const std::vector<Case> cases = {
        {"   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 4242 1 0 20 4 30 "
         "10 -1",
         1001},
        // Its reverse, the daemon's end of the same connection.
        {"   1: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0        0 4243 1",
         std::nullopt},
        // A listener on the client's port, a connection left to the kernel, one not yet accepted.
        {"   0: 00000000:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 4244 1",
         std::nullopt},
        {"   1: 0100007F:A1B2 0100007F:1F90 06 00000000:00000000 03:00001771 00000000     0        0 0 3",
         std::nullopt},
        {"   1: 0100007F:A1B2 0100007F:1F90 05 00000000:00000000 00:00000000 00000000     0        0 0 3",
         std::nullopt},
        {"   1: 0100007F:A1B2 0100007F:1F90 03 00000000:00000000 00:00000000 00000000     0        0 0 3",
         std::nullopt},
        // An IPv6 socket of the same IPv4 connection, and one of another client port.
        {"   2: 0000000000000000FFFF00000100007F:A1B2 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
         "00:00000000 00000000  1003        0 4245 1",
         1003},
        {"   1: 0100007F:A1B3 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 4242 1",
         std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(owner_in_tcp_table(std::string(kHead) + c.line + "\n", client, daemon), c.owner) << c.line;
    // ::1 in the words the kernel prints.
    const std::string v6 = std::string(kHead) +
                           "   0: 00000000000000000000000001000000:A1B2 00000000000000000000000001000000:1F90 01 "
                           "00000000:00000000 00:00000000 00000000  1004        0 77 1\n";
    EXPECT_EQ(owner_in_tcp_table(v6, v6_end("::1", 0xA1B2), v6_end("::1", 0x1F90)), 1004u);
}

// A loopback connection of this process, and one made by a child that took another account.
TEST(SocketOwner, TheKernelNamesWhoMadeEachEnd) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    // sin_port stays 0, so the kernel picks a free port and tests running at once do not collide;
    // end_of reads the number back.
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const auto daemon = end_of(listener.get(), false);

    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(daemon.port);
    // Returns before anyone accepts: the kernel completes the handshake for a connection in the
    // listen queue, so one thread can play both sides.
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    const auto own = end_of(client.get(), false);
    EXPECT_EQ(tcp_socket_owner(own, daemon), ::geteuid());
    EXPECT_EQ(tcp_socket_owner(daemon, own), ::geteuid());
    EXPECT_EQ(owner_in_tcp_table(file_text("/proc/net/tcp"), own, daemon), ::geteuid());
    // No socket has these ends: a client of another host.
    EXPECT_EQ(tcp_socket_owner(v4_end("192.0.2.7", own.port), daemon), std::nullopt);

    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another account needs root to take that account";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    const uid_t other = nobody->pw_uid;
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = fork_as(*nobody, [&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return 3;
        char sent = 1;
        if (::write(ready[1], &sent, 1) != 1) return 4;
        // The child waits here for the parent's byte, because ending would close its socket before
        // the parent has looked up the owner.
        char got = 0;
        (void)!::read(done[0], &got, 1);
        return 0;
    });
    ASSERT_GE(child, 0);
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    UniqueFd theirs(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(theirs);
    // The client socket lives in the child, so its end is read as the peer of the accepted one.
    const auto their_end = end_of(theirs.get(), true);
    EXPECT_EQ(tcp_socket_owner(their_end, daemon), other);
    // The daemon's end of it stays the listener's.
    EXPECT_EQ(tcp_socket_owner(daemon, their_end), ::geteuid());
    (void)!::write(done[1], &got, 1);
    int status = 0;
    // The child's code tells how far it came: 2 when it could not become the account, 3 without a
    // connection, 4 when its report failed, 0 at the end.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A loopback listener; its port.
std::uint16_t listen_on_loopback(int fd) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    return end_of(fd, false).port;
}

UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
}

// An empty result means the listener was accepted. The address passed here is just text for the
// message; the socket itself is connected to a port the kernel chose.
std::string refusal(int fd) {
    try {
        require_trusted_listener(fd, "the secret", "127.0.0.1:1");
    } catch (const Error& e) {
        return e.message();
    }
    return {};
}

// A secret goes to a listener of this host that this account (or root) holds and has taken the
// connection; to one not yet taken, or another account's, never.
TEST(TrustedListener, OnlyThisAccountsOrRootsListenerOfThisHost) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto port = listen_on_loopback(listener.get());
    // Connected, but still in the listen queue: no process holds the far end yet, so no account
    // can be named. After the accept4 below, the same descriptor passes.
    UniqueFd waiting = connect_to(port);
    EXPECT_EQ(refusal(waiting.get()),
              "refusing to send the secret to 127.0.0.1:1: could not tell which account listens there");
    UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(taken);
    EXPECT_EQ(refusal(waiting.get()), "");

    if (::geteuid() != 0) GTEST_SKIP() << "a listener of another account needs root to take that account";
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) GTEST_SKIP() << "no account nobody";
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = fork_as(*nobody, [&] {
        UniqueFd theirs(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Bound after the change of account, so the listener belongs to nobody. The kernel picks
        // the port in the child, which therefore has to send it to the parent.
        const auto their_port = listen_on_loopback(theirs.get());
        if (::write(ready[1], &their_port, sizeof their_port) != sizeof their_port) return 3;
        UniqueFd conn(::accept4(theirs.get(), nullptr, nullptr, SOCK_CLOEXEC));
        char accepted = 1;
        if (!conn || ::write(ready[1], &accepted, 1) != 1) return 4;
        char got = 0;
        (void)!::read(done[0], &got, 1);
        return 0;
    });
    ASSERT_GE(child, 0);
    std::uint16_t their_port = 0;
    ASSERT_EQ(::read(ready[0], &their_port, sizeof their_port), static_cast<ssize_t>(sizeof their_port));
    UniqueFd to_them = connect_to(their_port);
    char accepted = 0;
    // Without this wait the check could run while the connection is still unaccepted and get the
    // `could not tell` refusal instead of the one that names the account.
    ASSERT_EQ(::read(ready[0], &accepted, 1), 1);
    EXPECT_EQ(refusal(to_them.get()),
              "refusing to send the secret to 127.0.0.1:1: it is listened on by account 'nobody' (uid " +
                  std::to_string(nobody->pw_uid) + "), not by velkd's");
    (void)!::write(done[1], &accepted, 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace velk::platform
