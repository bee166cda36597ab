#include "wire/keystroke_text.hpp"

namespace velk::wire {
namespace {

constexpr std::string_view kHead = R"({"type":"send_pty_input","session_id":")";
constexpr std::string_view kMiddle = R"(","data":")";
constexpr std::string_view kTail = R"("})";
constexpr std::size_t kIdLength = 36;
constexpr std::size_t kDataAt = kHead.size() + kIdLength + kMiddle.size();

// The session when `text` has the one shape; its data stands from kDataAt to the tail.
std::optional<Uuid> plain_keystroke_session(std::string_view text) {
    if (text.size() < kDataAt + kTail.size() || !text.starts_with(kHead) ||
        text.substr(kHead.size() + kIdLength, kMiddle.size()) != kMiddle || !text.ends_with(kTail))
        return std::nullopt;
    for (const char c : text.substr(kDataAt, text.size() - kDataAt - kTail.size())) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7f || c == '"' || c == '\\') return std::nullopt;
    }
    return Uuid::try_parse(text.substr(kHead.size(), kIdLength));
}

ClientMessage keystroke(const Uuid& session, std::string data) {
    client_message::SendPtyInput k;
    k.session_id = session;
    k.data = std::move(data);
    return ClientMessage(std::move(k));
}

}  // namespace

std::optional<ClientMessage> read_plain_keystroke(std::string_view text) {
    const auto id = plain_keystroke_session(text);
    if (!id) return std::nullopt;
    return keystroke(*id, std::string(text.substr(kDataAt, text.size() - kDataAt - kTail.size())));
}

std::optional<ClientMessage> take_plain_keystroke(std::string& text) {
    const auto id = plain_keystroke_session(text);
    if (!id) return std::nullopt;
    // The data moves to the front of the text's own buffer, which the message then takes: a
    // pasted 100 MiB is not held twice.
    text.resize(text.size() - kTail.size());
    text.erase(0, kDataAt);
    return keystroke(*id, std::move(text));
}

}  // namespace velk::wire
