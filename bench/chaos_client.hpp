#pragma once
// The chaos run's client of one daemon: every step has a deadline (a frozen or cut-off daemon
// must cost a request its deadline, never the run), one request is in flight at a time, and
// replies are decoded as JSON and picked out by what they say, since a cluster member also
// pushes other clients' changes on the same connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "raw_ws.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"
#include "wire/json/writer.hpp"

namespace chaos {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A JSON string literal of `s`.
inline std::string json_str(std::string_view s) {
    std::string out;
    velk::json::write_string(out, s);
    return out;
}

// The string at a dotted path ("project.id"), or "" when there is none.
inline std::string text_at(const velk::json::Value& v, std::string_view path) {
    const velk::json::Value* cur = &v;
    while (cur && !path.empty()) {
        const auto dot = path.find('.');
        cur = cur->find(path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return cur ? cur->as_string() : std::string();
}

inline std::string type_of(const velk::json::Value& v) { return text_at(v, "type"); }

struct ClientError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A TCP connection to host:port made by `until`; -1 when it could not be.
inline int dial(const std::string& host, int port, Clock::time_point until, std::string* why = nullptr) {
    auto failed = [&](int fd, const std::string& text) {
        if (fd >= 0) ::close(fd);
        if (why) *why = text;
        return -1;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(fd, "socket failed");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return failed(fd, "bad address " + host);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        return failed(fd, std::string("connect: ") + std::strerror(errno));
    for (;;) {
        const auto left = std::chrono::duration_cast<Ms>(until - Clock::now()).count();
        if (left <= 0) return failed(fd, "connect timed out");
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) break;
        if (r < 0 && errno != EINTR) return failed(fd, std::string("poll: ") + std::strerror(errno));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return failed(fd, std::string("connect: ") + std::strerror(err));
    return fd;
}

// One HTTP GET within `deadline`: the status and body, or nothing.
inline std::optional<std::pair<int, std::string>> http_get(const std::string& host, int port, const std::string& target,
                                                           const std::string& bearer = {}, Ms deadline = Ms(5000)) {
    const auto until = Clock::now() + deadline;
    const int fd = dial(host, port, until);
    if (fd < 0) return std::nullopt;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
    req += "\r\n";
    std::string raw;
    bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    while (sent) {
        const auto left = std::chrono::duration_cast<Ms>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[16384];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            ::close(fd);
            const auto head_end = raw.find("\r\n\r\n");
            if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return std::nullopt;
            return std::make_pair(std::atoi(raw.c_str() + 9), raw.substr(head_end + 4));
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

class Client {
public:
    // Connects, upgrades and authenticates within `deadline`; throws ClientError otherwise.
    Client(const std::string& host, int port, const std::string& token, Ms deadline = Ms(5000)) {
        const auto until = Clock::now() + deadline;
        std::string why;
        fd_ = dial(host, port, until, &why);
        if (fd_ < 0) throw ClientError(why);
        send_raw("GET /ws HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                 until);
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!wait_for(POLLIN, until)) fail("upgrade timed out");
            char c;
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n == 1)
                head.push_back(c);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                fail("connection closed during upgrade");
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) fail("upgrade refused: " + head.substr(0, head.find('\r')));
        parser_.on_text = [this](std::string&& t) { texts_.push_back(std::move(t)); };
        parser_.on_control = [this](std::uint8_t op, std::string&& p) {
            if (op == 0x9) pong_ = std::move(p), pong_due_ = true;
            if (op == 0x8) closed_ = true;
        };
        send("{\"type\":\"auth\",\"token\":" + json_str(token) + ",\"client_name\":\"chaos\"}");
        auto result = wait([](const velk::json::Value& v) { return type_of(v) == "auth_result"; },
                           std::chrono::duration_cast<Ms>(until - Clock::now()));
        if (!result) fail("no auth_result");
        const auto* ok = result->find("success");
        if (ok && ok->kind() == velk::json::Kind::Bool && !ok->as_bool()) fail("auth refused");
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view json) { send_raw(bench::client_frame(0x1, json), Clock::now() + Ms(5000)); }
    // Binary messages (session output) go to `take` in pieces, as they are read; without it they are dropped.
    void on_binary(std::function<void(std::string_view piece, bool first, bool last)> take) {
        parser_.on_binary = std::move(take);
    }

    // The first message for which `pred` holds (others are dropped), or nothing by the deadline.
    // An "error" message is taken as the answer to the request in flight when `errors` is set.
    std::optional<velk::json::Value> wait(const std::function<bool(const velk::json::Value&)>& pred, Ms deadline,
                                          bool errors = true) {
        const auto until = Clock::now() + deadline;
        for (;;) {
            while (!texts_.empty()) {
                std::string t = std::move(texts_.front());
                texts_.pop_front();
                velk::json::Value v;
                try {
                    v = velk::json::parse(t);
                } catch (const std::exception&) {
                    continue;
                }
                if (pred(v) || (errors && type_of(v) == "error")) return v;
            }
            if (closed_) throw ClientError("connection closed");
            if (!wait_for(POLLIN, until)) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) throw ClientError("connection closed");
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                throw ClientError(std::string("recv: ") + std::strerror(errno));
            }
            parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            if (pong_due_) {
                pong_due_ = false;
                send_raw(bench::client_frame(0xA, pong_), Clock::now() + Ms(1000));
            }
        }
    }

    // Sends `json` and waits for the reply `pred` picks (or an error). Without one by the
    // deadline it throws: the late answer would be taken for the next request's, so the
    // connection is not to be used again.
    std::optional<velk::json::Value> request(std::string_view json,
                                             const std::function<bool(const velk::json::Value&)>& pred, Ms deadline) {
        send(json);
        auto reply = wait(pred, deadline);
        if (!reply) throw ClientError("no answer within " + std::to_string(deadline.count()) + " ms");
        return reply;
    }
    // The same, picked by type.
    std::optional<velk::json::Value> request(std::string_view json, const std::string& type, Ms deadline) {
        return request(
            json, [&](const velk::json::Value& v) { return type_of(v) == type; }, deadline);
    }
    // The answer of type `type` to `json`, where the daemon may also push messages of that type
    // (a node pushes its whole chat list when a snapshot changed it): `json` is followed by
    // `sentinel`, whose answer (of `sentinel_type`, never pushed) comes after `json`'s, and the
    // last message of `type` before it is the answer or newer.
    std::optional<velk::json::Value> request_last(std::string_view json, const std::string& type,
                                                  std::string_view sentinel, const std::string& sentinel_type,
                                                  Ms deadline) {
        send(json);
        send(sentinel);
        std::optional<velk::json::Value> last;
        const auto until = Clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<Ms>(until - Clock::now());
            auto v = wait([&](const velk::json::Value& m) { return type_of(m) == type || type_of(m) == sentinel_type; },
                          left.count() > 0 ? left : Ms(0));
            if (!v) throw ClientError("no answer within " + std::to_string(deadline.count()) + " ms");
            if (type_of(*v) == sentinel_type) return last;
            if (type_of(*v) == type || !last) last = std::move(*v);
        }
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        throw ClientError(why);
    }
    bool wait_for(short events, Clock::time_point until) {
        for (;;) {
            const auto left = std::chrono::duration_cast<Ms>(until - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    void send_raw(std::string_view bytes, Clock::time_point until) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!wait_for(POLLOUT, until)) throw ClientError("send timed out");
                continue;
            }
            throw ClientError(std::string("send: ") + std::strerror(errno));
        }
    }

    int fd_ = -1;
    bench::FrameParser parser_;
    std::deque<std::string> texts_;
    std::string pong_;
    bool pong_due_ = false;
    bool closed_ = false;
};

}  // namespace chaos
