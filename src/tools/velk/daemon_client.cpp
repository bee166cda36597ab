#include "tools/velk/daemon_client.hpp"

#include "tools/velk/daemon_socket.hpp"

#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::tool {

namespace {

std::string env_or(const char* name, std::string fallback = {}) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : fallback;
}

// The "type" of a message text, or empty.
std::string type_of(const json::Value& v) {
    if (v.kind() != json::Kind::Object) return {};
    const auto* t = v.find("type");
    return t && t->kind() == json::Kind::String ? t->as_string() : std::string();
}

}  // namespace

DaemonEndpoint endpoint_from_env() {
    DaemonEndpoint ep;
    std::string socket = env_or("VELK_DAEMON_SOCKET");
    if (socket.empty()) throw std::runtime_error("VELK_DAEMON_SOCKET is not set; run this inside a velkd session");
    auto colon = socket.rfind(':');
    if (colon == std::string::npos || colon + 1 == socket.size())
        throw std::runtime_error("VELK_DAEMON_SOCKET must be host:port, got '" + socket + "'");
    ep.host = socket.substr(0, colon);
    ep.port = socket.substr(colon + 1);
    if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']') ep.host = ep.host.substr(1, ep.host.size() - 2);
    ep.token = env_or("VELK_TOKEN");
    std::string tls = env_or("VELK_TLS");
    ep.tls = tls == "1" || tls == "true";
    return ep;
}

DaemonClient::DaemonClient(DaemonEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
DaemonClient::~DaemonClient() = default;

void DaemonClient::connect() {
    try {
        transport_ = endpoint_.tls ? open_tls_socket(endpoint_.host, endpoint_.port)
                                   : open_plain_socket(endpoint_.host, endpoint_.port);
    } catch (const SocketOpenError& e) {
        throw std::runtime_error("could not reach velkd at " + endpoint_.host + ":" + endpoint_.port + ": " + e.what());
    }
    authenticate();
}

void DaemonClient::authenticate() {
    json::Value auth = json::Value::object({{"type", json::Value::string("auth")},
                                            {"token", json::Value::string(endpoint_.token)},
                                            {"client_name", json::Value::string("velk")}});
    std::string text;
    wire::write(text, auth);
    transport_->write_text(text);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        std::string reply = read_text(deadline);
        json::Value v = json::parse(reply);
        if (type_of(v) != "auth_result") continue;
        const auto* ok = v.find("success");
        if (!ok || ok->kind() != json::Kind::Bool || !ok->as_bool()) {
            const auto* msg = v.find("message");
            transport_.reset();
            throw std::runtime_error("velkd refused the token" +
                                     (msg && msg->kind() == json::Kind::String ? ": " + msg->as_string() : std::string()));
        }
        return;
    }
}

std::string DaemonClient::read_text(std::chrono::steady_clock::time_point deadline) {
    try {
        return transport_->read_text(deadline);
    } catch (const std::exception&) {
        transport_.reset();  // a read may still be in flight: this connection cannot be reused
        throw;
    }
}

std::string DaemonClient::request(const std::string& message_json, const std::vector<std::string>& reply_types,
                                  std::chrono::milliseconds timeout,
                                  const std::function<bool(const std::string& reply)>& accept) {
    // The codec both checks the request and writes it in its canonical form.
    std::string text = wire::encode_client_message(wire::decode_client_message(message_json));
    if (!transport_) connect();
    transport_->write_text(text);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        std::string reply = read_text(deadline);
        json::Value v = json::parse(reply);
        std::string type = type_of(v);
        if (type == "error") {
            const auto* msg = v.find("message");
            throw std::runtime_error(msg && msg->kind() == json::Kind::String ? msg->as_string() : reply);
        }
        for (const auto& want : reply_types) {
            if (type == want && (!accept || accept(reply))) {
                (void)wire::deserialize_server_message(reply);  // a reply this build cannot read is an error
                return reply;
            }
        }
    }
}

}  // namespace velk::tool
