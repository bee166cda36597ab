#pragma once
// How long a server took to its first answer, timed from when it was asked to start.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

// Milliseconds from `t0` to the status line of the first 200 for `target` on the loopback
// `port`, or -1 after a minute. A refused connect on loopback comes back at once, so it connects
// again without a pause: the figure is the server's, not a poll interval's.
inline double ms_to_first_200(std::chrono::steady_clock::time_point t0, int port, const std::string& target) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ask = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
            ::close(fd);
            ::sched_yield();
            continue;
        }
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        char head[16] = {};
        std::size_t got = 0;
        while (got < 12) {
            const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        const auto answered = std::chrono::steady_clock::now();
        ::close(fd);
        if (got >= 12 && std::string_view(head + 9, 3) == "200")
            return std::chrono::duration<double, std::milli>(answered - t0).count();
    }
    return -1;
}

}  // namespace bench
