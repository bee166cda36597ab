#include "platform/tcp_send_queue.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <limits>

namespace velk::platform {

std::optional<TcpSendQueue> tcp_send_queue(int fd) {
    int unacked = 0;
    if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // An older kernel's report ends before the count.
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return TcpSendQueue{static_cast<std::uint64_t>(unacked), info.tcpi_bytes_acked};
}

bool limit_unsent(int fd, std::size_t bytes) {
    // The kernel's own default is no bound: the largest value it takes.
    const unsigned int value = bytes == 0 ? std::numeric_limits<unsigned int>::max()
                                          : static_cast<unsigned int>(std::min<std::size_t>(bytes, 1u << 30));
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &value, sizeof value) == 0;
}

}  // namespace velk::platform
