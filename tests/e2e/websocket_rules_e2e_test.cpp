// The closing handshake and the upgrade of both ports of a real velkd, plain and over TLS, byte
// by byte as a client that writes its own frames sees them: a close is echoed only with a code
// an endpoint may send, anything else fails the connection with 1002, and a close reason or text
// message that is not UTF-8 with 1007; an upgrade whose key is not 16 bytes in base64 is refused
// with 400; a frame sent along with the upgrade request is read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "e2e/peer_port_fixture.hpp"
#include "support/tls_cert.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// One TCP connection to 127.0.0.1, over TLS when asked (the daemon's certificate is not checked:
// the bytes inside are the subject).
class RawConnection {
public:
    RawConnection(int port, bool tls) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
        if (!tls) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
    }
    ~RawConnection() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(const std::string& bytes) {
        const long n = ssl_ ? long{SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))}
                            : long{::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)};
        if (n < 0 || static_cast<std::size_t>(n) != bytes.size()) throw std::runtime_error("send failed");
    }

    // Reads until `done(received)`, the connection's end or 30 s of silence; what was received.
    std::string read_until(const std::function<bool(const std::string&)>& done) {
        while (!done(in_)) {
            if (!ssl_ || SSL_pending(ssl_) == 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 30'000) != 1) break;
            }
            char buf[4096];
            const auto n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            in_.append(buf, static_cast<std::size_t>(n));
        }
        return in_;
    }
    void take(std::size_t n) { in_.erase(0, n); }

private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string in_;
};

const std::string kGoodKey = "dGhlIHNhbXBsZSBub25jZQ==";

std::string upgrade_request(const std::string& path, const std::optional<std::string>& key) {
    std::string r = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Version: 13\r\n";
    if (key) r += "Sec-WebSocket-Key: " + *key + "\r\n";
    return r + "\r\n";
}

// The status line of the answer to an upgrade with `key`; the connection is left past its head.
std::string upgrade_status(RawConnection& c, const std::string& path, const std::optional<std::string>& key) {
    c.send(upgrade_request(path, key));
    const std::string got = c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return "(no answer) " + got;
    c.take(end + 4);
    return got.substr(0, got.find("\r\n"));
}

// A client's frame: masked, its length in the short form (125 bytes at most).
std::string client_frame(unsigned char op, const std::string& payload, bool fin = true) {
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | op);
    f += static_cast<char>(0x80 | payload.size());
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
    return f;
}

// A client's close frame with `code` and `reason`.
std::string close_frame(std::uint16_t code, const std::string& reason = "") {
    return client_frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + reason);
}

// The code of the close frame the daemon answers `frames` with; nothing when it answers none
// (or something else). `with_upgrade`: they leave in one write with the upgrade request, as a
// client that does not wait for the 101 sends its first frame.
std::optional<std::uint16_t> answer_to(int port, bool tls, const std::string& path, const std::string& frames,
                                       bool with_upgrade = false) {
    RawConnection c(port, tls);
    if (with_upgrade) {
        c.send(upgrade_request(path, kGoodKey) + frames);
        const std::string got =
            c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos || got.rfind("HTTP/1.1 101 ", 0) != 0) return std::nullopt;
        c.take(end + 4);
    } else {
        if (upgrade_status(c, path, kGoodKey) != "HTTP/1.1 101 Switching Protocols") return std::nullopt;
        c.send(frames);
    }
    // Frames the daemon sent before its answer (a greeting) are passed over.
    for (;;) {
        const std::string got = c.read_until([](const std::string& s) {
            return s.size() >= 2 && s.size() >= 2 + static_cast<std::size_t>(static_cast<unsigned char>(s[1]) & 0x7f);
        });
        if (got.size() < 2) return std::nullopt;
        const auto op = static_cast<unsigned char>(got[0]);
        const std::size_t length = static_cast<unsigned char>(got[1]) & 0x7f;
        if (length >= 126 || got.size() < 2 + length) return std::nullopt;
        if (op != 0x88) {
            c.take(2 + length);
            continue;
        }
        if (length < 2) return 0;
        return static_cast<std::uint16_t>((static_cast<unsigned char>(got[2]) << 8) |
                                          static_cast<unsigned char>(got[3]));
    }
}

std::optional<std::uint16_t> close_answer(int port, bool tls, const std::string& path, std::uint16_t code,
                                          bool with_upgrade = false) {
    return answer_to(port, tls, path, close_frame(code), with_upgrade);
}

std::string text_piece(const std::string& s, bool fin) { return client_frame(0x1, s, fin); }
std::string more(const std::string& s, bool fin) { return client_frame(0x0, s, fin); }

class WebSocketRules : public PeerPortTest {
protected:
    void check_both_ports(bool tls) {
        struct Case {
            std::uint16_t sent;
            std::uint16_t answered;
        };
        const Case cases[] = {{1000, 1000}, {1001, 1001}, {1002, 1002}, {1003, 1003},  {1007, 1007}, {1008, 1008},
                              {1009, 1009}, {1010, 1010}, {1011, 1011}, {1012, 1012},  {1013, 1013}, {1014, 1014},
                              {3000, 3000}, {4999, 4999}, {5000, 1002}, {65535, 1002}, {999, 1002},  {1004, 1002},
                              {1005, 1002}, {1006, 1002}, {1015, 1002}, {1016, 1002},  {2999, 1002}};
        // A reason must be UTF-8; a code that may not be sent fails the close first.
        struct Reason {
            std::uint16_t code;
            std::string reason;
            std::uint16_t answered;
        };
        const Reason reasons[] = {{1000, "bye", 1000},       {1000, "caf\xc3\xa9", 1000},  {1000, "\xff", 1007},
                                  {1000, "caf\xc3", 1007},   {1001, "\xed\xa0\x80", 1007}, {1014, "\xff", 1007},
                                  {1014, "try later", 1014}, {5000, "\xff", 1002}};
        // A text message in pieces, the client's close after it: a message that is not UTF-8,
        // however its pieces cut it, fails the connection with 1007 before the close is read.
        struct Pieces {
            const char* name;
            std::string frames;
        };
        const Pieces broken[] = {
            {"cut character, empty last piece", text_piece("a\xc3", false) + more("", true)},
            {"cut character, empty pieces after", text_piece("\xe2\x82", false) + more("", false) + more("", true)},
            {"cut character in a middle piece", text_piece("", false) + more("\xc3", false) + more("", true)},
            {"bad byte in the last piece", text_piece("a", false) + more("\xff", true)},
            {"cut character ends the last piece", text_piece("a", false) + more("\xe2\x82", true)},
        };
        for (const auto& [port, path] : {std::pair{daemon->port(), "/ws"}, std::pair{peer_port, "/peer"}}) {
            const std::string where = std::string(path) + (tls ? " over TLS" : "");
            for (const auto& c : cases)
                EXPECT_EQ(close_answer(port, tls, path, c.sent), std::optional<std::uint16_t>(c.answered))
                    << where << " close " << c.sent;
            for (const auto& r : reasons)
                EXPECT_EQ(answer_to(port, tls, path, close_frame(r.code, r.reason)),
                          std::optional<std::uint16_t>(r.answered))
                    << where << " close " << r.code << " with a reason of " << r.reason.size() << " bytes";
            for (const auto& b : broken)
                EXPECT_EQ(answer_to(port, tls, path, b.frames + close_frame(1000)), std::optional<std::uint16_t>(1007))
                    << where << ": " << b.name;
            // Split between pieces, a whole character is no fault.
            EXPECT_NE(answer_to(port, tls, path, text_piece("a\xc3", false) + more("\xa9", true) + close_frame(1000)),
                      std::optional<std::uint16_t>(1007))
                << where;
            for (const auto& key :
                 {std::optional<std::string>("abc"), std::optional<std::string>("dGhlIHNhbXBsZQ=="),
                  std::optional<std::string>("!!!!!!!!!!!!!!!!!!!!!!=="), std::optional<std::string>()}) {
                RawConnection raw(port, tls);
                EXPECT_EQ(upgrade_status(raw, path, key), "HTTP/1.1 400 Bad Request")
                    << path << " key " << key.value_or("(none)");
            }
            RawConnection raw(port, tls);
            EXPECT_EQ(upgrade_status(raw, path, kGoodKey), "HTTP/1.1 101 Switching Protocols") << path;
            EXPECT_EQ(close_answer(port, tls, path, 1000, true), std::optional<std::uint16_t>(1000))
                << path << " close sent with the upgrade" << (tls ? " over TLS" : "");
        }
        EXPECT_TRUE(daemon->running());
    }
};

TEST_F(WebSocketRules, ClosingAndUpgradeOnBothPlainPorts) {
    start();
    check_both_ports(false);
}

TEST_F(WebSocketRules, ClosingAndUpgradeOnBothPortsOverTls) {
    const auto cert = make_self_signed_cert();
    VelkdProcess::Options options;
    options.tls_cert_pem = cert.cert_pem;
    options.tls_key_pem = cert.key_pem;
    start(options);
    check_both_ports(true);
}

}  // namespace
}  // namespace velk::test
