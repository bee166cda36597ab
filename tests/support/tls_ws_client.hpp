#pragma once
// A client of a TLS daemon's /ws endpoint on loopback, trusting one root certificate and
// authenticated on construction (throws when it cannot connect, verify or log in).
#include <memory>
#include <optional>
#include <string>

namespace velk::test {

class TlsWsClient {
public:
    TlsWsClient(int port, const std::string& root_pem, const std::string& token, const std::string& host = "127.0.0.1");
    ~TlsWsClient();
    TlsWsClient(const TlsWsClient&) = delete;
    TlsWsClient& operator=(const TlsWsClient&) = delete;

    void send(const std::string& text);
    // The next text message of `type`; nothing when the daemon stays silent for 30 s.
    std::optional<std::string> next_of_type(const std::string& type);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
