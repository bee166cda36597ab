#include "support/taken_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>

#include "support/local_account.hpp"
#include "util/base64.hpp"

namespace velk::test {

namespace {

constexpr std::size_t kKept = 32 * 1024;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads what arrives on `fd` until it ends or stays quiet for a few seconds.
void read_until_quiet(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
        if (into.size() > kKept) return;
    }
}

// One connection: a TLS hello is cut, a plain upgrade answered and what follows it kept.
void answer(int c, TakenPort::Heard& heard) {
    timeval limit{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buf[4096];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.assign(buf, static_cast<std::size_t>(n));
    if (static_cast<unsigned char>(head[0]) == 0x16) {
        ++heard.tls_hellos;
        return;
    }
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t more = ::recv(c, buf, sizeof buf, 0);
        if (more <= 0) return;
        head.append(buf, static_cast<std::size_t>(more));
    }
    const auto key_at = head.find("Sec-WebSocket-Key: ");
    if (head.rfind("GET ", 0) != 0 || key_at == std::string::npos) return;
    const auto key = head.substr(key_at + 19, head.find("\r\n", key_at) - key_at - 19);
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\n\r\n";
    if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) return;
    ++heard.upgrades;
    // Whatever came with the request's head, then the rest.
    std::string after = head.substr(head.find("\r\n\r\n") + 4);
    read_until_quiet(c, after);
    const std::string frame = first_frame_payload(after);
    heard.first_frames += frame.substr(0, kKept - std::min(kKept, heard.first_frames.size()));
}

// In the account's process: 0 once it listened and reported, 1 when it could not listen.
int listen_as_taker(int port, int connections, std::chrono::seconds limit, int ready, int stop, int report) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    const char up = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                    ::listen(listener, 16) == 0;
    if (::write(ready, &up, 1) != 1 || !up) return 1;
    TakenPort::Heard heard;
    int seen = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while ((connections == 0 || seen < connections) && std::chrono::steady_clock::now() < until) {
        pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(p, 2, 200) <= 0) continue;
        if (p[1].revents) break;
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer(c, heard);
        ::close(c);
        ++seen;
    }
    ::close(listener);
    std::string text =
        std::to_string(heard.tls_hellos) + " " + std::to_string(heard.upgrades) + "\n" + heard.first_frames;
    return ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2;
}

}  // namespace

TakenPort::TakenPort(const LocalAccount& account, int port, int connections, std::chrono::seconds limit) {
    for (int* fds : {ready_, stop_, report_})
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this, &account, port, connections, limit] {
        account.run_as([&] { return listen_as_taker(port, connections, limit, ready_[1], stop_[0], report_[1]); });
        // The account's process is gone: its reports end here.
        close_fd(ready_[1]);
        close_fd(report_[1]);
    });
}

TakenPort::~TakenPort() {
    stop();
    heard();
    for (int* fds : {ready_, stop_, report_}) {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
}

bool TakenPort::listening() {
    if (answer_ < 0) {
        char up = 0;
        answer_ = ::read(ready_[0], &up, 1) == 1 && up ? 1 : 0;
    }
    return answer_ == 1;
}

void TakenPort::stop() {
    if (stop_[1] < 0) return;
    const char stop = 1;
    (void)!::write(stop_[1], &stop, 1);
    close_fd(stop_[1]);
}

TakenPort::Heard TakenPort::heard() {
    if (joined_) return heard_;
    thread_.join();
    joined_ = true;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(report_[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    const auto line_end = text.find('\n');
    if (line_end != std::string::npos) {
        std::sscanf(text.c_str(), "%d %d", &heard_.tls_hellos, &heard_.upgrades);
        heard_.first_frames = text.substr(line_end + 1);
    }
    return heard_;
}

namespace {

// In the account's process: 1 once it could listen on the port, 0 when stopped before.
int grab(int port, int stop, int result) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    char took = 0;
    for (;;) {
        pollfd p{stop, POLLIN, 0};
        if (::poll(&p, 1, 2) > 0) break;
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const bool listening = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(s, 1) == 0;
        ::close(s);
        if (listening) {
            took = 1;
            break;
        }
    }
    return ::write(result, &took, 1) == 1 ? took : 2;
}

}  // namespace

PortGrab::PortGrab(const LocalAccount& account, int port) {
    for (int* fds : {stop_, result_})
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this, &account, port] {
        account.run_as([&] { return grab(port, stop_[0], result_[1]); });
        close_fd(result_[1]);
    });
}

PortGrab::~PortGrab() {
    stop();
    for (int* fds : {stop_, result_}) {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }
}

bool PortGrab::stop() {
    if (stopped_) return took_;
    stopped_ = true;
    const char stop = 1;
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
    char took = 0;
    took_ = ::read(result_[0], &took, 1) == 1 && took == 1;
    return took_;
}

std::string websocket_accept(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

std::string first_frame_payload(const std::string& bytes) {
    if (bytes.size() < 2) return {};
    std::size_t at = 2;
    std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extra) return {};
    if (extra) {
        length = 0;
        for (int i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
        at += extra;
    }
    if (bytes.size() < at + 4) return {};
    const std::string mask = bytes.substr(at, 4);
    at += 4;
    std::string payload = bytes.substr(at, length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return payload;
}

}  // namespace velk::test
