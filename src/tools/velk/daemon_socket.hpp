#pragma once
// The tool's WebSocket to the daemon, plain or TLS. Each kind is compiled in a file of its own so
// that no file instantiates both stream types; callers never see Beast.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace velk::tool {

// The daemon could not be reached; what() is the system's text.
class SocketOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DaemonSocket {
public:
    virtual ~DaemonSocket() = default;
    virtual void write_text(const std::string& text) = 0;
    // The next text message (binary ones are skipped). Throws "timed out waiting for velkd" when
    // the deadline passes and "connection to velkd lost: ..." when the connection fails; the
    // socket cannot be used after either.
    virtual std::string read_text(std::chrono::steady_clock::time_point deadline) = 0;
};

// Connects and completes the WebSocket handshake on "/ws"; throws SocketOpenError.
std::unique_ptr<DaemonSocket> open_plain_socket(const std::string& host, const std::string& port);
// The same over TLS. The daemon's certificate is commonly self-signed for its LAN addresses; the
// session token is what authenticates the connection, so the certificate is not verified.
std::unique_ptr<DaemonSocket> open_tls_socket(const std::string& host, const std::string& port);

}  // namespace velk::tool
