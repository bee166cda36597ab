#pragma once
// The tool's connection to velkd: the WebSocket at VELK_DAEMON_SOCKET ("host:port"),
// authenticated with VELK_TOKEN, over TLS when VELK_TLS is "1" or "true". Requests and replies
// are the daemon's own client messages, checked with the wire codec.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::tool {

class DaemonSocket;

struct DaemonEndpoint {
    std::string host;
    std::string port;
    std::string token;
    bool tls = false;
};

// From the environment a member session is started with; throws when VELK_DAEMON_SOCKET is unset.
DaemonEndpoint endpoint_from_env();

class DaemonClient {
public:
    explicit DaemonClient(DaemonEndpoint endpoint);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    // Sends one client message (JSON text) and returns the first reply whose "type" is one of
    // `reply_types` and that `accept` (when given) takes: events of the same type about other
    // things can arrive first. A daemon "error" reply throws with its message. Connects on first use.
    std::string request(const std::string& message_json, const std::vector<std::string>& reply_types,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60),
                        const std::function<bool(const std::string& reply)>& accept = {});

private:
    void connect();
    void authenticate();
    std::string read_text(std::chrono::steady_clock::time_point deadline);
    DaemonEndpoint endpoint_;
    std::unique_ptr<DaemonSocket> transport_;
};

}  // namespace velk::tool
