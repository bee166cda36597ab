#include "platform/handed_listeners.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace velk::platform {
namespace {

// Runs `check` in a child process, whose descriptors and environment are its own to change: its
// exit status (0 when every step held, else the number of the step that did not).
int in_child(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(check());
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    return at;
}

// A loopback listener put at descriptor 3 and named in the environment as a restart names it; its port.
std::uint16_t hand_listener_as_three(const char* pid) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto at = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) return 0;
    socklen_t length = sizeof at;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    if (fd != 3 && (::dup2(fd, 3) != 3 || ::close(fd) != 0)) return 0;
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", kPeerListenerName, 1);
    if (pid)
        ::setenv("LISTEN_PID", pid, 1);
    else
        ::unsetenv("LISTEN_PID");
    return ntohs(at.sin_port);
}

int claim_at(std::uint16_t port) {
    auto at = loopback(port);
    return claim_handed_listener(kPeerListenerName, reinterpret_cast<sockaddr*>(&at), sizeof at).release();
}

TEST(HandedListeners, AListenerIsClaimedOnceAtItsOwnAddress) {
    // Handed by a console restart (no LISTEN_PID), or by the service manager for this process.
    for (bool with_pid : {false, true}) {
        SCOPED_TRACE(with_pid);
        EXPECT_EQ(in_child([with_pid] {
                      const std::string pid = std::to_string(::getpid());
                      const auto port = hand_listener_as_three(with_pid ? pid.c_str() : nullptr);
                      if (port == 0) return 1;
                      take_handed_listeners();
                      if (std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES") || std::getenv("LISTEN_PID"))
                          return 2;
                      if (::fcntl(3, F_GETFD) != FD_CLOEXEC) return 3;  // no program the daemon starts gets it
                      if (claim_handed_listener("another-name", nullptr, 0)) return 4;
                      const int fd = claim_at(port);
                      if (fd != 3) return 5;
                      if (claim_at(port) >= 0) return 6;  // once only
                      return 0;
                  }),
                  0);
    }
    // At any port, for a configuration that asks for none in particular.
    EXPECT_EQ(in_child([] {
                  if (hand_listener_as_three(nullptr) == 0) return 1;
                  take_handed_listeners();
                  return claim_at(0) == 3 ? 0 : 2;
              }),
              0);
}

TEST(HandedListeners, OnesForAnotherProcessOrAddressAreNotUsed) {
    // LISTEN_PID of another process: not this one's to take.
    EXPECT_EQ(in_child([] {
                  const std::string other = std::to_string(::getpid() + 1);
                  const auto port = hand_listener_as_three(other.c_str());
                  if (port == 0) return 1;
                  take_handed_listeners();
                  if (std::getenv("LISTEN_FDS")) return 2;
                  return claim_at(port) < 0 ? 0 : 3;
              }),
              0);
    // The port changed meanwhile: the old listener is closed, and nothing is claimed.
    EXPECT_EQ(in_child([] {
                  const auto port = hand_listener_as_three(nullptr);
                  if (port == 0) return 1;
                  take_handed_listeners();
                  if (claim_at(static_cast<std::uint16_t>(port + 1)) >= 0) return 2;
                  return ::fcntl(3, F_GETFD) < 0 ? 0 : 3;
              }),
              0);
}

TEST(HandedListeners, ARestartPassesOnWhatItWasGiven) {
    EXPECT_EQ(
        in_child([] {
            if (!listeners_for_replacement().fds.empty()) return 1;
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            auto at = loopback(0);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 4) != 0) return 2;
            hand_listener_to_replacement(kPeerListenerName, fd);
            ::close(fd);
            const auto hand_over = listeners_for_replacement();
            if (hand_over.fds.size() != 1 || hand_over.fds[0] < 3) return 3;
            // Still listening, through the copy held for the replacement.
            int accepting = 0;
            socklen_t length = sizeof accepting;
            if (::getsockopt(hand_over.fds[0], SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting)
                return 4;
            const std::vector<std::string> env{"LISTEN_FDS=1", std::string("LISTEN_FDNAMES=") + kPeerListenerName};
            return hand_over.environment == env ? 0 : 5;
        }),
        0);
}

}  // namespace
}  // namespace velk::platform
