/*
 * Keeps one netlink socket on the kernel's address groups and reduces everything queued on it to a
 * single yes or no. The socket never blocks, so drain ends when the queue is empty.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/address_watch.hpp"
#include "util/error.hpp"

namespace velk::platform {

AddressChangeSocket::AddressChangeSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) throw Error(std::string("netlink socket: ") + std::strerror(errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd_);
        // The destructor does not run for a constructor that throws, so the descriptor is closed
        // here; errno is saved first because close may change it.
        fd_ = -1;
        throw Error(std::string("netlink bind: ") + std::strerror(err));
    }
}

AddressChangeSocket::~AddressChangeSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool AddressChangeSocket::drain() {
    bool changed = false;
    alignas(nlmsghdr) char buf[16384];
    while (true) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return changed;  // EAGAIN: nothing more
        }
        if (n == 0) return changed;
        int len = static_cast<int>(n);
        // One datagram may carry several messages; NLMSG_NEXT also takes each one's length off
        // len.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) changed = true;
        }
    }
}

}  // namespace velk::platform
