#pragma once
// Which account owns a TCP socket of this host, found by the connection's two ends: the kernel
// keeps the account that made each socket (an accepted one has its listener's). Every account of
// the host reaches loopback from the same address; its sockets tell them apart.
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// One end of a TCP connection; an IPv4 address is held IPv4-mapped, as an IPv6 socket sees it.
struct TcpEnd {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const TcpEnd&) const = default;

    // From an AF_INET or AF_INET6 address; nothing for another family.
    static std::optional<TcpEnd> from(const sockaddr* address);
    bool is_v4() const;
};

// The owner of the TCP socket of this host (in this network namespace) whose own end is `local`
// and whose other end is `remote`. Nothing when there is none (the other end of the connection
// is on another host, or it is gone), and for a socket no process holds any more: a closed one
// the kernel finishes alone names no owner.
std::optional<uid_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote);

// The same, looked up in the text of /proc/net/tcp or /proc/net/tcp6 (the way without netlink
// socket diagnostics).
std::optional<uid_t> owner_in_tcp_table(std::string_view table, const TcpEnd& local, const TcpEnd& remote);

// For a TCP connection this process dialled (`fd`), before it sends `what` (a secret) down it:
// while a daemon is not listening (stopped, restarting, not yet started) any account of this host
// may listen on its port, so a far end on this host (loopback, or an address of its own) must be
// listened on by root or by this process's own account. A far end on another host is not this
// host's accounts' to take. Checked once the far end has answered (its listener has then taken
// the connection as its own: one still queued is held by nobody). Throws velk::Error "refusing
// to send <what> to <where>: ..." otherwise.
void require_trusted_listener(int fd, const std::string& what, const std::string& where);

}  // namespace velk::platform
