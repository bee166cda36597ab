#pragma once
// The tool's connection to velkd: the WebSocket at VELK_DAEMON_SOCKET ("host:port"),
// authenticated with VELK_TOKEN, over TLS when VELK_TLS is "1" or "true". Over TLS the daemon's
// certificate must verify for that host, against the system's authorities or the daemon's own
// certificates that it hands its sessions in VELK_TLS_CERT (often self-signed). Requests and
// replies are the daemon's own client messages, checked with the wire codec.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/velk/command_registry.hpp"

namespace velk::tool {

// What endpoint_from_env reads, for the --help of the commands that reach the daemon.
inline std::vector<Variable> daemon_environment() {
    return {{"VELK_DAEMON_SOCKET", "the daemon's address, host:port (given to every session)"},
            {"VELK_TOKEN", "the token to authenticate with (a session's own, or the daemon's)"},
            {"VELK_TLS", "1 or true: reach the daemon over TLS (as --tls)"},
            {"VELK_TLS_CERT", "certificates (PEM) to trust for the daemon besides the system's"}};
}

struct DaemonEndpoint {
    std::string host;
    std::string port;
    std::string token;
    bool tls = false;
    std::string trusted_pem;  // extra certificates to trust (PEM), from VELK_TLS_CERT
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
    struct Transport;
    void connect();
    void open();
    void authenticate();
    std::string read_text(std::chrono::steady_clock::time_point deadline);
    DaemonEndpoint endpoint_;
    std::unique_ptr<Transport> transport_;
};

}  // namespace velk::tool
