#include "daemon/discovery/mdns_advertiser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/discovery/mdns_packet.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::discovery {

namespace {

Error sys_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

std::vector<MulticastInterface> current_interfaces(const boost::asio::ip::address& client_address) {
    try {
        return reachable_at(multicast_interfaces(), client_address);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

struct MdnsAdvertiser::Impl {
    platform::UniqueFd socket;
    platform::UniqueFd wake;
    const boost::asio::ip::address client_address;
    std::mutex mutex;
    MdnsResponder responder;
    bool stopping = false;
    std::thread thread;

    Impl(std::string host_label, boost::asio::ip::address client)
        : client_address(client), responder(std::move(host_label), std::random_device{}()) {}

    void run() {
        std::vector<char> buf(9000);
        while (true) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex);
                if (auto at = responder.next_timer()) {
                    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - MdnsResponder::Clock::now());
                    timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
                }
            }
            pollfd p[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, timeout) < 0 && errno != EINTR) return;
            if (p[1].revents) {
                std::uint64_t n;
                [[maybe_unused]] auto r = ::read(wake.get(), &n, sizeof n);
                std::optional<std::vector<MdnsOutgoing>> goodbyes;
                {
                    std::lock_guard lock(mutex);
                    if (stopping) goodbyes = responder.goodbyes(current_interfaces(client_address));
                }
                if (goodbyes) {
                    for (const auto& o : *goodbyes) send(o);
                    return;
                }
            }
            const auto interfaces = current_interfaces(client_address);
            std::vector<MdnsOutgoing> out;
            if (p[0].revents) receive(buf, interfaces, out);
            std::vector<std::string> renames;
            {
                std::lock_guard lock(mutex);
                for (auto& o : responder.on_timer(MdnsResponder::Clock::now(), interfaces)) out.push_back(std::move(o));
                renames = responder.take_renames();
            }
            for (const auto& name : renames)
                log::info(log_target::mdns, "mDNS name in use on the network, announcing as " + name);
            for (const auto& o : out) send(o);
        }
    }

    void receive(std::vector<char>& buf, const std::vector<MulticastInterface>& interfaces,
                 std::vector<MdnsOutgoing>& out) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(socket.get(), &msg, MSG_DONTWAIT);
        if (n <= 0) return;
        unsigned ifindex = 0;
        bool to_group = false;
        for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                ifindex = static_cast<unsigned>(info.ipi_ifindex);
                in_addr group{};
                ::inet_pton(AF_INET, kMdnsGroup, &group);
                to_group = info.ipi_addr.s_addr == group.s_addr;
            }
        }
        MdnsEndpoint source{boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port)};
        std::lock_guard lock(mutex);
        auto replies = responder.on_packet(std::string_view(buf.data(), static_cast<std::size_t>(n)), source, ifindex,
                                           to_group, MdnsResponder::Clock::now(), interfaces);
        for (auto& r : replies) out.push_back(std::move(r));
    }

    void send(const MdnsOutgoing& o) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (o.to) {
            to.sin_port = htons(o.to->port);
            to.sin_addr.s_addr = htonl(o.to->address.to_uint());
        } else {
            to.sin_port = htons(kMdnsPort);
            ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
        }
        // A multicast packet leaves by its interface; a unicast one follows the routes.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(o.ifindex);
        iovec iov{const_cast<char*>(o.bytes.data()), o.bytes.size()};
        msghdr msg{};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (!o.to) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            auto* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void wake_up() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }
};

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MdnsAdvertiser> MdnsAdvertiser::start(std::string host_label, boost::asio::ip::address client_address) {
    auto impl = std::make_unique<Impl>(std::move(host_label), client_address);
    impl->socket = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (impl->socket.get() < 0) throw sys_error("creating the mDNS socket");
    int on = 1;
    ::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Every mDNS packet, unicast ones included, leaves with the link-local hop limit.
    int ttl = 255;
    ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    if (::bind(impl->socket.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
        throw sys_error("binding UDP port 5353");
    std::vector<MulticastInterface> interfaces;
    try {
        interfaces = multicast_interfaces();
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    for (const auto& i : interfaces) {
        ip_mreqn join{};
        ::inet_pton(AF_INET, kMdnsGroup, &join.imr_multiaddr);
        join.imr_ifindex = static_cast<int>(i.index);
        ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    }
    impl->wake = platform::UniqueFd(::eventfd(0, EFD_CLOEXEC));
    if (impl->wake.get() < 0) throw sys_error("creating the mDNS wake-up");
    auto* raw = impl.get();
    impl->thread = std::thread([raw] {
        ::pthread_setname_np(::pthread_self(), "velk-mdns");
        raw->run();
    });
    return std::unique_ptr<MdnsAdvertiser>(new MdnsAdvertiser(std::move(impl)));
}

MdnsAdvertiser::~MdnsAdvertiser() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake_up();
    if (impl_->thread.joinable()) impl_->thread.join();
}

void MdnsAdvertiser::register_service(MdnsService service) {
    if (service.instance.empty() || service.instance.size() > 63) throw Error("instance name must be 1 to 63 bytes");
    for (const auto& p : service.txt)
        if (p.key.empty() || p.key.find('=') != std::string::npos) throw Error("invalid TXT key `" + p.key + "`");
    {
        std::lock_guard lock(impl_->mutex);
        impl_->responder.add_service(std::move(service), MdnsResponder::Clock::now());
    }
    impl_->wake_up();
}

}  // namespace velk::discovery
