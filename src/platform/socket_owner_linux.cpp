/*
 * Finds the account behind a TCP socket and, on that, decides whether a dialled connection may be
 * used. Addresses from sockaddrs and from the /proc tables are first brought to one TcpEnd form,
 * so they compare byte for byte. The look-up asks the kernel over netlink and reads the /proc
 * tables only where that gives no usable answer; both ways accept only a socket that
 * held_connection lets through. require_trusted_listener sits on top: it takes both ends from the
 * descriptor, looks up the far one and throws unless the result permits sending.
 */
#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::platform {

namespace {

// The start of an IPv4-mapped address, ::ffff:a.b.c.d; the four bytes after these twelve are the
// IPv4 address itself.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A socket whose owner the kernel still knows: one a process holds. A listener answers for no
// connection; a connection not yet accepted, or closed and left to the kernel (time-wait, or an
// orphan in FIN-WAIT-2), is held by nobody and reads as root's.
bool held_connection(unsigned state, std::uint64_t inode) {
    return inode != 0 && state != TCP_LISTEN && state != TCP_SYN_RECV && state != TCP_TIME_WAIT;
}

// `none` is the kernel's answer and ends the search; `unavailable` means it gave no usable one,
// and sends tcp_socket_owner on to the /proc tables.
enum class Lookup { found, none, unavailable };

// The kernel's own look-up of one socket by its ends (SOCK_DIAG_BY_FAMILY without a dump).
Lookup ask_kernel(const TcpEnd& local, const TcpEnd& remote, uid_t& owner) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return Lookup::unavailable;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    auto& r = message.request;
    // Asked as IPv4 only when both ends are mapped; otherwise all sixteen bytes of each address go
    // into the request.
    const bool v4 = local.is_v4() && remote.is_v4();
    r.sdiag_family = v4 ? AF_INET : AF_INET6;
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    // TcpEnd keeps ports in host order and addresses in network order, so the ports are converted
    // and the addresses copied as they are.
    r.id.idiag_sport = htons(local.port);
    r.id.idiag_dport = htons(remote.port);
    if (v4) {
        std::memcpy(r.id.idiag_src, local.address.data() + 12, 4);
        std::memcpy(r.id.idiag_dst, remote.address.data() + 12, 4);
    } else {
        std::memcpy(r.id.idiag_src, local.address.data(), 16);
        std::memcpy(r.id.idiag_dst, remote.address.data(), 16);
    }
    // No cookie is known for the socket, so it is matched by its ends alone.
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return Lookup::unavailable;
    // Aligned because the reply is read in place as an nlmsghdr.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Lookup::unavailable;
    auto* h = reinterpret_cast<nlmsghdr*>(buffer);
    // Checks that the bytes received hold a whole header and the length it states, before any of
    // its fields is used.
    if (!NLMSG_OK(h, static_cast<unsigned>(n))) return Lookup::unavailable;
    if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // ENOENT says that no such socket exists. Another error, such as a kernel without this
        // diagnostic, says nothing about the socket.
        return e->error == -ENOENT ? Lookup::none : Lookup::unavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Lookup::unavailable;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // Where no connection has these ends, the look-up falls back to a listener on the first one.
    if (ntohs(m->id.idiag_sport) != local.port || ntohs(m->id.idiag_dport) != remote.port ||
        !held_connection(m->idiag_state, m->idiag_inode))
        return Lookup::none;
    owner = m->idiag_uid;
    return Lookup::found;
}

// "0100007F:1F90" (the address as the kernel's words print in hex) as an end.
std::optional<TcpEnd> parse_table_end(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto hex_address = text.substr(0, colon);
    if (hex_address.size() != 8 && hex_address.size() != 32) return std::nullopt;
    TcpEnd end;
    // Eight digits are an IPv4 address and fill the last four bytes behind the mapped prefix; 32
    // digits are four words that fill all sixteen.
    std::uint8_t* out = hex_address.size() == 8 ? end.address.data() + 12 : end.address.data();
    if (hex_address.size() == 8) std::memcpy(end.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
    for (std::size_t word = 0; word < hex_address.size() / 8; ++word) {
        std::uint32_t value = 0;
        try {
            std::size_t used = 0;
            value = static_cast<std::uint32_t>(std::stoul(std::string(hex_address.substr(word * 8, 8)), &used, 16));
            if (used != 8) return std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::memcpy(out + word * 4, &value, 4);  // printed from the word as this host holds it
    }
    try {
        std::size_t used = 0;
        const std::string port(text.substr(colon + 1));
        end.port = static_cast<std::uint16_t>(std::stoul(port, &used, 16));
        // The port must be exactly four characters, all of them used by the parse: "1F90" gives
        // 8080.
        if (used != port.size() || port.size() != 4) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return end;
}

// An account with no passwd entry is named by its number alone: "(uid 1001)". The name is copied
// at once, since getpwuid's result may be overwritten by a later call.
std::string account_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return (pw ? "'" + std::string(pw->pw_name) + "' " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

// 127.0.0.0/8, ::1 and the IPv4-mapped form of the first.
bool is_loopback(const TcpEnd& end) {
    if (end.is_v4()) return end.address[12] == 127;
    static constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return end.address == kV6Loopback;
}

// A table that cannot be opened gives nothing, the same as one without a matching row.
std::optional<uid_t> owner_in_file(const char* path, const TcpEnd& local, const TcpEnd& remote) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return owner_in_tcp_table(text.str(), local, remote);
}

}  // namespace

std::optional<TcpEnd> TcpEnd::from(const sockaddr* address) {
    if (!address) return std::nullopt;
    TcpEnd end;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(end.address.data(), kMappedPrefix.data(), kMappedPrefix.size());
        std::memcpy(end.address.data() + 12, &in->sin_addr, 4);
        end.port = ntohs(in->sin_port);
        return end;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        std::memcpy(end.address.data(), &in6->sin6_addr, 16);
        end.port = ntohs(in6->sin6_port);
        return end;
    }
    return std::nullopt;
}

// Judged by the address and not by the socket's family: a mapped address on an IPv6 socket counts
// as IPv4.
bool TcpEnd::is_v4() const { return std::memcmp(address.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0; }

std::optional<uid_t> owner_in_tcp_table(std::string_view table, const TcpEnd& local, const TcpEnd& remote) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column heads
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, own, other, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0;
        std::uint64_t inode = 0;
        // The two queue sizes are joined by a colon and read as one field, as are the timer and
        // its expiry; uid, timeout and inode are decimal. A row too short for all ten fields is
        // skipped.
        if (!(fields >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const auto own_end = parse_table_end(own);
        const auto other_end = parse_table_end(other);
        if (!own_end || !other_end || *own_end != local || *other_end != remote) continue;
        unsigned state_value = 0;
        try {
            // The state is printed in hex: "0A" is 10, TCP_LISTEN.
            state_value = static_cast<unsigned>(std::stoul(state, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        // A row with the right ends that no process holds does not end the search; a later row may
        // still match.
        if (held_connection(state_value, inode)) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_socket_owner(const TcpEnd& local, const TcpEnd& remote) {
    uid_t owner = 0;
    switch (ask_kernel(local, remote, owner)) {
        case Lookup::found: return owner;
        case Lookup::none: return std::nullopt;
        case Lookup::unavailable: break;
    }
    // An IPv4 connection may belong to an IPv6 socket and then stands in tcp6 with mapped
    // addresses, so the second table is read whenever the first has no match.
    if (auto found = owner_in_file("/proc/net/tcp", local, remote)) return found;
    return owner_in_file("/proc/net/tcp6", local, remote);
}

void require_trusted_listener(int fd, const std::string& what, const std::string& where) {
    sockaddr_storage own{}, far{};
    socklen_t own_len = sizeof own, far_len = sizeof far;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_len) != 0)
        throw Error("refusing to send " + what + " to " + where + ": the connection is gone (" + std::strerror(errno) +
                    ")");
    const auto own_end = TcpEnd::from(reinterpret_cast<const sockaddr*>(&own));
    const auto listener_end = TcpEnd::from(reinterpret_cast<const sockaddr*>(&far));
    if (!own_end || !listener_end) return;  // no TCP connection: no account of this host listens there
    // A connection to an address of this host leaves from that same address.
    const bool this_host = is_loopback(*listener_end) || listener_end->address == own_end->address;
    const auto owner = tcp_socket_owner(*listener_end, *own_end);
    // Finding nobody is expected when the far end is on another host, and passes. On this host it
    // means the listener's account is unknown, and that refuses.
    if (!owner) {
        if (!this_host) return;
        throw Error("refusing to send " + what + " to " + where + ": could not tell which account listens there");
    }
    // The effective uid is compared, the one this process acts under. An owner that was found is
    // checked even where this_host is false.
    if (*owner == 0 || *owner == ::geteuid()) return;
    throw Error("refusing to send " + what + " to " + where + ": it is listened on by account " + account_name(*owner) +
                ", not by velkd's");
}

}  // namespace velk::platform
