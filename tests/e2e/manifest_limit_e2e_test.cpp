// An update host that answers the manifest request with more than a manifest: the body is read
// up to its limit and no further, the update is refused with the limit and the URL named, and the
// daemon goes on serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/remote_update.hpp"
#include "wire/messages.hpp"

namespace velk::test::manifest_limit {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// What a hostile or broken update host sends: `head` (a status line and headers), then body
// bytes as fast as the client takes them, up to 256 MiB (enough to show a daemon that reads it
// all, little enough for the machine it runs on), chunked unless the head declares a length.
class FloodingHost {
public:
    static constexpr std::uint64_t kMost = 256u << 20;

    FloodingHost(std::string head, bool chunked) : head_(std::move(head)), chunked_(chunked) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingHost() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rel/manifest.json"; }
    std::uint64_t sent() const { return sent_; }

private:
    void serve() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string request;
            char buf[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            const std::string piece(1u << 20, 'x');
            std::string out = head_ + (chunked_ ? "Transfer-Encoding: chunked\r\n" : "") + "\r\n";
            bool open = put(c, out);
            while (open && sent_ < kMost) {
                open = chunked_ ? put(c, "100000\r\n" + piece + "\r\n") : put(c, piece);
                if (open) sent_ += piece.size();
            }
            if (open && chunked_) put(c, "0\r\n\r\n");
            ::close(c);
        }
    }
    static bool put(int fd, const std::string& data) {
        for (std::size_t at = 0; at < data.size();) {
            const auto n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string head_;
    bool chunked_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
std::uint64_t status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

TEST(ManifestLimit, AnOversizedManifestIsRefusedUnreadAndTheDaemonServesOn) {
    TempDir dir;
    VelkdProcess::Options o;
    o.extra_config = "token = \"" + kTestToken + "\"\n";
    const auto daemon = start_healthy(dir.path() / "daemon", o);
    TypedClient client(daemon->port(), kTestToken);
    const auto update_from = [&](const std::string& url) {
        cm::DaemonSelfUpdateFromUrl m;
        m.manifest_url = url;
        client.send(m);
        auto ack = client.next<sm::DaemonUpdateAck>({}, 60s);
        EXPECT_TRUE(ack) << "no daemon_update_ack for " << url;
        return ack.value_or(sm::DaemonUpdateAck{});
    };
    // A first, ordinary refusal: what the daemon holds once it has fetched a manifest at all.
    FloodingHost empty("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", false);
    EXPECT_FALSE(update_from(empty.url()).ok);

    struct Case {
        std::string name, head;
        bool chunked;
    };
    for (const auto& c : std::vector<Case>{
             {"a body without a length", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", true},
             {"a length of 3,000 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 3145728000\r\n", false},
             {"an error page without end", "HTTP/1.1 500 Internal Server Error\r\n", true},
         }) {
        SCOPED_TRACE(c.name);
        FloodingHost host(c.head, c.chunked);
        const auto rss = status_kb(daemon->pid(), "VmRSS"), peak = status_kb(daemon->pid(), "VmHWM");
        const auto ack = update_from(host.url());
        EXPECT_FALSE(ack.ok);
        EXPECT_EQ(ack.message, "manifest fetch failed: manifest body from " + host.url() + " exceeds its limit of " +
                                   std::to_string(remote_update::kManifestBodyLimit) + " bytes - refusing");
        // The body was left unread past the limit (what the host could write ahead into the
        // sockets' buffers aside). The daemon's memory, before and after, is a figure to read.
        EXPECT_LT(host.sent(), 64u << 20);
        const auto rss_after = status_kb(daemon->pid(), "VmRSS"), peak_after = status_kb(daemon->pid(), "VmHWM");
        std::cout << c.name << ": " << host.sent() << " bytes sent, RSS " << rss << " -> " << rss_after << " kB, peak "
                  << peak << " -> " << peak_after << " kB\n";
    }
    ASSERT_TRUE(daemon->running());
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");
    client.send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    EXPECT_TRUE(client.next<sm::SessionList>({}, 30s));
}

}  // namespace
}  // namespace velk::test::manifest_limit
