#pragma once
// What the kernel holds of a TCP socket's outgoing bytes, and a bound on it.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velk::platform {

struct TcpSendQueue {
    // Bytes written and not yet acknowledged by the far end (unsent ones among them).
    std::uint64_t unacked = 0;
    // Bytes the far end has acknowledged since the connection began.
    std::uint64_t acked = 0;
};

// Nothing when `fd` is no TCP socket the kernel reports on.
std::optional<TcpSendQueue> tcp_send_queue(int fd);

// Keeps at most about `bytes` of the socket's written bytes unsent in the kernel (what is in
// flight is not bounded by it, so a fast link far away keeps its pace); 0 lifts the bound.
// False when the kernel refused.
bool limit_unsent(int fd, std::size_t bytes);

}  // namespace velk::platform
