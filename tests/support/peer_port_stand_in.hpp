#pragma once
// Stands on a loopback peer port in place of a member: answers each TLS hello with `answer`
// (nothing: it closes at once, as a plain peer port does) and counts what arrives, a plain
// upgrade above all.
#include <atomic>
#include <string>
#include <thread>

namespace velk::test {

class PeerPortStandIn {
public:
    // Throws when the port cannot be listened on.
    PeerPortStandIn(int port, std::string answer);
    ~PeerPortStandIn();
    PeerPortStandIn(const PeerPortStandIn&) = delete;
    PeerPortStandIn& operator=(const PeerPortStandIn&) = delete;

    int tls_hellos() const { return tls_hellos_; }
    int plain_requests() const { return plain_requests_; }

private:
    void serve();

    std::string answer_;
    int fd_ = -1;
    std::atomic<int> tls_hellos_{0}, plain_requests_{0};
    std::thread thread_;
};

}  // namespace velk::test
