#include "support/typed_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/exact_decode.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"

namespace velk::test {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

std::optional<wire::ServerMessage> decode_strictly(const std::string& text) {
    const auto known = [](const std::string& t) {
        auto m = wire::deserialize_server_message(t);
        if (m.kind() == wire::ServerMessage::Kind::Unknown) throw std::runtime_error("a kind it does not know");
        return m;
    };
    return decode_exactly(text, "frame", known,
                          [](const wire::ServerMessage& m) { return wire::serialize_server_message(m); });
}

std::vector<wire::ServerMessage> decode_array_strictly(const std::string& text) {
    std::vector<wire::ServerMessage> out;
    json::Value array;
    try {
        array = json::parse(text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not an array of messages (" << e.what() << "): " << text;
        return out;
    }
    if (array.kind() != json::Kind::Array) {
        ADD_FAILURE() << "not an array of messages: " << text;
        return out;
    }
    // Each message is decoded from its own text, and those texts together give back the array sent.
    std::string again = "[";
    for (const auto& element : array.as_array()) {
        std::string one;
        json::write_value(one, element);
        again += (again.size() > 1 ? "," : "") + one;
        if (auto m = decode_strictly(one)) out.push_back(std::move(*m));
    }
    EXPECT_EQ(again + "]", text) << "the array of messages reads differently from what was sent";
    return out;
}

namespace {
cm::Auth auth_of(const std::string& token, const std::string& client_name) {
    cm::Auth auth;
    auth.token = token;
    auth.client_name = client_name;
    return auth;
}
}  // namespace

TypedClient::TypedClient(int port, const std::string& token, const std::string& client_name, int receive_buffer,
                         const std::string& host)
    : ws_(port, Unauthenticated{receive_buffer, host, {}}) {
    if (!auth(auth_of(token, client_name))) throw std::runtime_error("no auth_result");
}

TypedClient::TypedClient(int port, const std::string& token, const std::string& client_name, const Unauthenticated& how)
    : ws_(port, how) {
    if (!auth(auth_of(token, client_name))) throw std::runtime_error("no auth_result");
}

TypedClient::TypedClient(int port, const cm::Auth& auth) : ws_(port, Unauthenticated{}) {
    if (!this->auth(auth)) throw std::runtime_error("no auth_result");
}

TypedClient::TypedClient(int port, Unauthenticated how) : ws_(port, how) {}
TypedClient::TypedClient(int port, Scripted how) : ws_(port, std::move(how)) {}

TypedClient::~TypedClient() {
    while (take(std::chrono::milliseconds(0))) {
    }
}

std::optional<sm::AuthResult> TypedClient::auth(const cm::Auth& auth) {
    send(auth);
    auto result = next<sm::AuthResult>();
    EXPECT_TRUE(result) << "no auth_result";
    if (result) auth_result_ = *result;
    return result;
}

void TypedClient::send(const wire::ClientMessage& message) { ws_.send_text(wire::serialize_client_message(message)); }

bool TypedClient::take(std::chrono::milliseconds deadline) {
    auto frame = ws_.next([](const WsFrame& f) { return !f.binary; }, deadline);
    if (!frame) return false;
    // One that does not decode has failed the test already; waits go on past it.
    if (auto m = decode_strictly(frame->data)) queue_.push_back(std::move(*m));
    return true;
}

std::optional<wire::ServerMessage> TypedClient::next(wire::ServerMessage::Kind kind,
                                                     const std::function<bool(const wire::ServerMessage&)>& match,
                                                     std::chrono::milliseconds deadline) {
    return next_matching([&](const wire::ServerMessage& m) { return m.kind() == kind && (!match || match(m)); },
                         deadline);
}

std::optional<wire::ServerMessage> TypedClient::next_matching(
    const std::function<bool(const wire::ServerMessage&)>& match, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Each message is looked at once per wait: those queued first, then each as it comes.
    for (std::size_t i = 0;; ++i) {
        while (i == queue_.size()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (!take(std::max(left, std::chrono::milliseconds(0)))) return std::nullopt;
        }
        if (match(queue_[i])) {
            auto found = std::move(queue_[i]);
            queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
            return found;
        }
    }
}

std::optional<wire::ServerMessage> TypedClient::read(std::chrono::milliseconds deadline) {
    return next_matching([](const wire::ServerMessage&) { return true; }, deadline);
}

std::optional<wire::ServerMessage> TypedClient::read_until(wire::ServerMessage::Kind kind,
                                                           std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto m = read(std::max(left, std::chrono::milliseconds(0)));
        if (!m) return std::nullopt;
        if (m->kind() == kind) return m;
        skipped.push_back(std::move(*m));
    }
}

std::size_t TypedClient::count(wire::ServerMessage::Kind kind) {
    while (take(std::chrono::milliseconds(0))) {
    }
    std::size_t n = 0;
    for (const auto& m : queue_) n += m.kind() == kind;
    return n;
}

}  // namespace velk::test
