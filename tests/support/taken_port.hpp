#pragma once
// A port of this host that another account (LocalAccount) listens on, on every address, while the
// daemon that should hold it is down or not yet up: it answers as a daemon would, so that what a
// dialler sends there can be looked at. A TLS hello is cut at once, as a plain peer port does; a
// plain WebSocket upgrade is answered, and the first frame that follows it is kept.
#include <chrono>
#include <string>
#include <thread>

namespace velk::test {

class LocalAccount;

class TakenPort {
public:
    struct Heard {
        int tls_hellos = 0;  // connections that began with a TLS hello, cut
        int upgrades = 0;    // plain upgrades answered
        // The first frame that came after each upgrade, unmasked, one after another (32 KiB at most).
        std::string first_frames;
    };

    // Listens on port `port` as `account` until `connections` connections came (none: until
    // stop()) or `limit` passed.
    TakenPort(const LocalAccount& account, int port, int connections = 0,
              std::chrono::seconds limit = std::chrono::seconds(120));
    // Stops and waits for the account's process.
    ~TakenPort();
    TakenPort(const TakenPort&) = delete;
    TakenPort& operator=(const TakenPort&) = delete;

    // Whether the account listens there (waits until it has tried).
    bool listening();
    // Ends the listening; the port is free once heard() returned.
    void stop();
    // Waits until it stopped listening: what it heard.
    Heard heard();

private:
    int ready_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    int answer_ = -1;  // what the ready byte said, once read
    bool joined_ = false;
    Heard heard_;
    std::thread thread_;
};

// Tries, as `account`, to listen on port `port` (every address) again and again, every few
// milliseconds, until stop(): whether the port was ever free for it.
class PortGrab {
public:
    PortGrab(const LocalAccount& account, int port);
    ~PortGrab();
    PortGrab(const PortGrab&) = delete;
    PortGrab& operator=(const PortGrab&) = delete;

    // Stops trying: whether a try took the port (it was let go at once).
    bool stop();

private:
    int stop_[2] = {-1, -1};
    int result_[2] = {-1, -1};
    bool stopped_ = false;
    bool took_ = false;
    std::thread thread_;
};

// The Sec-WebSocket-Accept answer to a Sec-WebSocket-Key (RFC 6455).
std::string websocket_accept(const std::string& key);
// The payload of the first client frame in `bytes` (masked, as a client sends it).
std::string first_frame_payload(const std::string& bytes);

}  // namespace velk::test
