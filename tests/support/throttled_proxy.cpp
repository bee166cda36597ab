#include "support/throttled_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace velk::test {

namespace {

constexpr int kSmallBuffer = 4096;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

void small_buffers(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

ThrottledProxy::ThrottledProxy(int target, std::size_t bytes_per_second, std::size_t free_bytes)
    : target_(target), rate_(bytes_per_second), free_bytes_(free_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0)
        throw std::runtime_error("throttled proxy: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledProxy::~ThrottledProxy() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    cut();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::close(fd);
}

void ThrottledProxy::cut() {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

void ThrottledProxy::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        small_buffers(client);
        small_buffers(upstream);
        auto addr = loopback(target_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(upstream);
            continue;
        }
        std::lock_guard lock(mutex_);
        sockets_.push_back(client);
        sockets_.push_back(upstream);
        threads_.emplace_back([this, client, upstream] { relay(client, upstream, 0, 0); });
        threads_.emplace_back([this, client, upstream] { relay(upstream, client, rate_, free_bytes_); });
    }
}

// `rate` bytes a second at most (0: as fast as they come) past the first `free_bytes`, in pieces a
// tenth of a second apart.
void ThrottledProxy::relay(int from, int to, std::size_t rate, std::size_t free_bytes) {
    std::vector<char> buffer(64 * 1024);
    // No piece is larger than the buffer it is read into (so no rate above ten buffers a second).
    const std::size_t piece = rate ? std::clamp<std::size_t>(rate / 10, 1, buffer.size()) : buffer.size();
    auto next = std::chrono::steady_clock::now();
    std::size_t relayed = 0;
    while (!stop_) {
        const bool throttled = rate && relayed >= free_bytes;
        if (throttled) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(100);
        } else {
            next = std::chrono::steady_clock::now();
        }
        pollfd p{from, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const std::size_t want =
            throttled ? piece : std::min(buffer.size(), rate ? free_bytes - relayed : buffer.size());
        const auto n = ::recv(from, buffer.data(), std::max<std::size_t>(want, 1), 0);
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            const auto m = ::send(to, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (m <= 0) {
                ::shutdown(from, SHUT_RDWR);
                return;
            }
            sent += m;
        }
        relayed += static_cast<std::size_t>(n);
    }
    ::shutdown(to, SHUT_RDWR);
}

}  // namespace velk::test
