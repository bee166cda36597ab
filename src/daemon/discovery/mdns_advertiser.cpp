#include "daemon/discovery/mdns_advertiser.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/discovery/mdns_interfaces.hpp"
#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace velk::discovery {

namespace {

std::string lowered(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

Error sys_error(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

struct MdnsAdvertiser::Impl {
    platform::UniqueFd socket;
    platform::UniqueFd wake;
    std::mutex mutex;
    std::vector<MdnsAnnouncement> services;
    std::thread thread;

    void run() {
        std::vector<char> buf(9000);
        while (true) {
            pollfd p[2] = {{socket.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!p[0].revents) continue;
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
            ssize_t n = ::recvmsg(socket.get(), &msg, 0);
            if (n <= 0) continue;
            unsigned ifindex = 0;
            for (auto* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    ifindex = static_cast<unsigned>(info.ipi_ifindex);
                }
            }
            answer(std::string(buf.data(), static_cast<std::size_t>(n)), from, ifindex);
        }
    }

    void answer(const std::string& packet, const sockaddr_in& from, unsigned ifindex) {
        auto q = read_mdns_question(packet);
        if (!q || q->is_response || q->ptr_questions.empty()) return;
        std::vector<MdnsAnnouncement> matches;
        {
            std::lock_guard lock(mutex);
            for (const auto& s : services)
                for (const auto& name : q->ptr_questions)
                    if (name == lowered(s.service_type)) matches.push_back(s);
        }
        if (matches.empty()) return;
        std::vector<boost::asio::ip::address> addresses;
        try {
            for (const auto& i : multicast_interfaces())
                if (i.index == ifindex)
                    for (const auto& a : i.addresses) addresses.emplace_back(a);
        } catch (const std::exception&) {
            return;
        }
        if (addresses.empty()) return;
        const bool legacy = ntohs(from.sin_port) != kMdnsPort;
        for (auto& m : matches) {
            m.addresses = addresses;
            auto reply = mdns_response(legacy ? q->id : 0, m);
            sockaddr_in to = from;
            if (!legacy) {
                to.sin_port = htons(kMdnsPort);
                ::inet_pton(AF_INET, kMdnsGroup, &to.sin_addr);
            }
            // A multicast answer leaves by the interface the question came in on; a unicast one
            // (to a one-shot querier) follows the routes.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(ifindex);
            iovec iov{reply.data(), reply.size()};
            msghdr msg{};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (!legacy) {
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                auto* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = IPPROTO_IP;
                c->cmsg_type = IP_PKTINFO;
                c->cmsg_len = CMSG_LEN(sizeof info);
                std::memcpy(CMSG_DATA(c), &info, sizeof info);
            }
            ::sendmsg(socket.get(), &msg, MSG_NOSIGNAL);
        }
    }
};

MdnsAdvertiser::MdnsAdvertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<MdnsAdvertiser> MdnsAdvertiser::start() {
    auto impl = std::make_unique<Impl>();
    impl->socket = platform::UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (impl->socket.get() < 0) throw sys_error("creating the mDNS socket");
    int on = 1;
    ::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(impl->socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int ttl = 255;
    ::setsockopt(impl->socket.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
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
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<MdnsAdvertiser>(new MdnsAdvertiser(std::move(impl)));
}

MdnsAdvertiser::~MdnsAdvertiser() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->thread.joinable()) impl_->thread.join();
}

void MdnsAdvertiser::register_service(MdnsAnnouncement announcement) {
    if (announcement.instance.empty() || announcement.instance.size() > 63)
        throw Error("instance name must be 1 to 63 bytes");
    for (const auto& p : announcement.txt)
        if (p.key.empty() || p.key.find('=') != std::string::npos) throw Error("invalid TXT key `" + p.key + "`");
    std::lock_guard lock(impl_->mutex);
    impl_->services.push_back(std::move(announcement));
}

}  // namespace velk::discovery
