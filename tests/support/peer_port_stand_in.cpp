/*
 * Listens on a loopback port and takes connections one at a time on its own thread, sorting them
 * by their first bytes. The socket already listens before the thread starts, so a client may
 * connect as soon as the constructor returns. The counters are atomic because the test reads them
 * while the thread runs.
 */
#include "support/peer_port_stand_in.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace velk::test {

PeerPortStandIn::PeerPortStandIn(int port, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 16) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot stand on port " + std::to_string(port));
    }
    thread_ = std::thread([this] { serve(); });
}

PeerPortStandIn::~PeerPortStandIn() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends serve(). The descriptor is closed
    // only after the join, so the thread cannot use a reused number.
    thread_.join();
    ::close(fd_);
}

void PeerPortStandIn::serve() {
    for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // A client that sends nothing would otherwise hold up later connections and the
        // destructor's join.
        timeval limit{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Zeroed, so a read shorter than four bytes cannot match "GET ".
        char head[8] = {};
        if (::recv(c, head, sizeof head, 0) > 0) {
            if (head[0] == 0x16) {
                ++tls_hellos_;
                if (!answer_.empty()) ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            } else if (std::string_view(head, 4) == "GET ") {
                ++plain_requests_;
            }
        }
        ::close(c);
    }
}

}  // namespace velk::test
