#include "wire/keystroke_text.hpp"

namespace velk::wire {

std::optional<ClientMessage> read_plain_keystroke(std::string_view text) {
    constexpr std::string_view head = R"({"type":"send_pty_input","session_id":")";
    constexpr std::string_view middle = R"(","data":")";
    constexpr std::string_view tail = R"("})";
    constexpr std::size_t id_length = 36;
    if (text.size() < head.size() + id_length + middle.size() + tail.size() || !text.starts_with(head) ||
        text.substr(head.size() + id_length, middle.size()) != middle || !text.ends_with(tail))
        return std::nullopt;
    auto data = text.substr(head.size() + id_length + middle.size());
    data.remove_suffix(tail.size());
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7f || c == '"' || c == '\\') return std::nullopt;
    }
    const auto id = Uuid::try_parse(text.substr(head.size(), id_length));
    if (!id) return std::nullopt;
    client_message::SendPtyInput keystroke;
    keystroke.session_id = *id;
    keystroke.data.assign(data);
    return ClientMessage(std::move(keystroke));
}

}  // namespace velk::wire
