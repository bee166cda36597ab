#pragma once
// A small WebSocket client of the benchmarks' own, written against the protocol rather than the
// daemon's libraries, so what it measures is what any client would see. Blocking for set-up;
// after that the socket is read by a streaming frame parser that never copies output payloads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One client frame: masked, as the protocol requires of clients; `fin` false for a fragment that
// more of the message follows.
inline std::string client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
    static thread_local std::minstd_rand rng(std::random_device{}());
    std::string f;
    f.reserve(payload.size() + 14);
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const auto n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xff));
    }
    std::uint8_t mask[4];
    for (auto& m : mask) m = static_cast<std::uint8_t>(rng());
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return f;
}

// Incremental parser of server frames (unmasked). Binary payload bytes go to `on_binary` as they
// arrive, in pieces; text messages are collected whole.
class FrameParser {
public:
    std::function<void(std::string_view piece, bool first, bool last)> on_binary;
    std::function<void(std::string&& text)> on_text;
    std::function<void(std::uint8_t opcode, std::string&& payload)> on_control;

    void feed(std::string_view in) {
        while (!in.empty()) {
            if (remaining_ == 0 && !in_payload_) {
                // Header bytes.
                while (!in.empty() && header_.size() < header_needed()) {
                    header_.push_back(in.front());
                    in.remove_prefix(1);
                }
                if (header_.size() < header_needed()) return;
                start_payload();
                if (remaining_ == 0) {
                    finish_payload();
                    continue;
                }
            }
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
            std::string_view piece = in.substr(0, take);
            in.remove_prefix(take);
            remaining_ -= take;
            if (opcode_ == 0x2) {
                if (on_binary) on_binary(piece, first_piece_, remaining_ == 0);
                first_piece_ = false;
            } else {
                payload_.append(piece);
            }
            if (remaining_ == 0) finish_payload();
        }
    }

private:
    std::size_t header_needed() const {
        if (header_.size() < 2) return 2;
        auto len7 = static_cast<std::uint8_t>(header_[1]) & 0x7f;
        std::size_t n = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
        if (static_cast<std::uint8_t>(header_[1]) & 0x80) n += 4;
        return n;
    }
    void start_payload() {
        opcode_ = static_cast<std::uint8_t>(header_[0]) & 0x0f;
        if (opcode_ == 0)
            opcode_ = last_data_opcode_;  // continuation
        else if (opcode_ < 8)
            last_data_opcode_ = opcode_;
        fin_ = static_cast<std::uint8_t>(header_[0]) & 0x80;
        auto len7 = static_cast<std::uint8_t>(header_[1]) & 0x7f;
        std::uint64_t len = len7;
        if (len7 == 126) len = (static_cast<std::uint8_t>(header_[2]) << 8) | static_cast<std::uint8_t>(header_[3]);
        if (len7 == 127) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(header_[2 + i]);
        }
        remaining_ = len;
        in_payload_ = true;
        first_piece_ = true;
        header_.clear();
    }
    void finish_payload() {
        in_payload_ = false;
        if (opcode_ == 0x2) {
            if (first_piece_ && on_binary) on_binary({}, true, true);
        } else if (opcode_ == 0x1) {
            if (fin_ && on_text) on_text(std::move(payload_));
            if (fin_) payload_.clear();
        } else {
            if (on_control) on_control(opcode_, std::move(payload_));
            payload_.clear();
        }
    }

    std::string header_;
    std::string payload_;
    std::uint64_t remaining_ = 0;
    bool in_payload_ = false;
    bool first_piece_ = false;
    bool fin_ = true;
    std::uint8_t opcode_ = 0;
    std::uint8_t last_data_opcode_ = 0;
};

// A connected, upgraded socket with blocking helpers for the set-up phase.
class RawWs {
public:
    // `protocol`: the subprotocol to ask for (none when empty); `path`: the endpoint.
    explicit RawWs(int port, int rcvbuf = 0, const std::string& host = "127.0.0.1", const std::string& protocol = "",
                   const std::string& path = "/ws") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad address " + host);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
        if (!protocol.empty()) request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
        send_all(fd_, request + "\r\n");
        std::string head;
        char buf[4096];
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("handshake: connection closed");
            head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.rfind("HTTP/1.1 101", 0) != 0) throw std::runtime_error("handshake refused: " + head);
        parser.on_text = [this](std::string&& t) { texts_.push_back(std::move(t)); };
        parser.on_control = [this](std::uint8_t op, std::string&& p) {
            if (op != 0x9) return;
            // A connection the server reset meanwhile: its reads show the end.
            try {
                send_all(fd_, client_frame(0xA, p));
            } catch (const std::runtime_error&) {
            }
        };
        // Frames that came with the answer (a server that speaks first): their texts are kept.
        parser.feed(std::string_view(head).substr(end + 4));
    }
    ~RawWs() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawWs(const RawWs&) = delete;
    RawWs& operator=(const RawWs&) = delete;

    int fd() const { return fd_; }
    void send_text(std::string_view json) { send_all(fd_, client_frame(0x1, json)); }
    void send_binary(std::string_view bytes) { send_all(fd_, client_frame(0x2, bytes)); }

    // Reads until a text message containing `needle` arrives (others are dropped).
    std::optional<std::string> wait_text(std::string_view needle,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto until = Clock::now() + deadline;
        char buf[65536];
        for (;;) {
            while (!texts_.empty()) {
                std::string t = std::move(texts_.front());
                texts_.pop_front();
                if (t.find(needle) != std::string::npos) return t;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return std::nullopt;
            parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }

    void authenticate(const std::string& token, const std::string& name) {
        send_text(R"({"type":"auth","token":")" + token + R"(","client_name":")" + name + R"("})");
        if (!wait_text("\"auth_result\"")) throw std::runtime_error("no auth_result");
    }

    void set_nonblocking() { ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK); }

    FrameParser parser;

private:
    int fd_ = -1;
    // A deque: a client that waits on one answer behind thousands of pushes (a heal's) drops them
    // one by one, and erasing the front of a vector made that quadratic.
    std::deque<std::string> texts_;
};

// The text of the string member "key" in a flat JSON text.
inline std::optional<std::string> json_text(const std::string& json, const std::string& key) {
    auto pos = json.find("\"" + key + "\":\"");
    if (pos == std::string::npos) return std::nullopt;
    pos += key.size() + 4;
    auto end = json.find('"', pos);
    if (end == std::string::npos) return std::nullopt;
    return json.substr(pos, end - pos);
}

}  // namespace bench
