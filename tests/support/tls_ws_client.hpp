#pragma once
// A client of a TLS daemon's /ws endpoint on loopback, trusting one root certificate and
// authenticated on construction (throws when it cannot connect, verify or is not let in).
#include <memory>
#include <optional>
#include <string>

#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk::test {

class TlsWsClient {
public:
    TlsWsClient(int port, const std::string& root_pem, const std::string& token, const std::string& host = "127.0.0.1");
    ~TlsWsClient();
    TlsWsClient(const TlsWsClient&) = delete;
    TlsWsClient& operator=(const TlsWsClient&) = delete;

    // The request encoded by the codec, and every text frame up to the message of type T decoded
    // strictly (decode_strictly: a frame it cannot read exactly fails the test); nothing when the
    // daemon stays silent for 30 s.
    void send(const wire::ClientMessage& message);
    template <typename T>
    std::optional<T> next() {
        auto found = next_of_kind(T::kind_v);
        if (!found) return std::nullopt;
        return std::move(*found->template get_if<T>());
    }
    std::optional<wire::ServerMessage> next_of_kind(wire::ServerMessage::Kind kind);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::test
