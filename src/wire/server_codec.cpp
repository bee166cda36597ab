#include "wire/messages.hpp"
#include "wire/runtime/tagged.hpp"

namespace velk::wire {

namespace {

// A list of thousands of sessions is the largest message a client commonly asks for: its room is
// taken at once rather than by doubling (each doubling copies the text and touches new pages).
std::size_t capacity_for(const ServerMessage& m) {
    constexpr std::size_t kSessionText = 512;
    if (const auto* list = m.get_if<server_message::SessionList>())
        return codec::kMessageCapacity + list->sessions.size() * kSessionText;
    return codec::kMessageCapacity;
}

}  // namespace

std::string serialize_server_message(const ServerMessage& m) {
    std::string out;
    out.reserve(capacity_for(m));
    write(out, m);
    return out;
}

ServerMessage deserialize_server_message(std::string_view text) {
    json::Arena arena;
    json::Reader r(text, arena);
    ServerMessage m = server_message_from_text(r);
    r.end();
    return m;
}

ServerMessage::Kind parse_server_message_tag(std::string_view tag) {
    int k = codec::lookup(server_message_tags, tag);
    return k >= 0 ? static_cast<ServerMessage::Kind>(k) : ServerMessage::Kind::Unknown;
}

std::string serialize_server_message_list(const std::vector<ServerMessage>& messages) {
    std::string out;
    out.reserve(codec::kMessageCapacity);
    out += '[';
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ',';
        write(out, messages[i]);
    }
    out += ']';
    return out;
}

std::vector<ServerMessage> deserialize_server_message_list(std::string_view text) {
    json::Arena arena;
    json::Reader r(text, arena);
    auto peek = r.parse_whitespace();
    if (!peek) r.peek_error(json::Syntax::EofWhileParsingValue);
    if (*peek != '[') r.fail_invalid_type("a sequence");
    r.enter();
    r.eat();
    std::vector<ServerMessage> out;
    try {
        bool first = true;
        while (r.seq_next(first)) {
            out.push_back(server_message_from_text(r));
        }
    } catch (const json::DecodeError& e) {
        if (e.positioned()) throw;
        // A payload failure inside the list is reported where the list reader stopped.
        r.end_seq_quiet();
        r.rethrow_positioned(e);
    }
    r.leave();
    r.end_seq();
    r.end();
    return out;
}

void fmt_debug_server_message(const ServerMessage& m, std::string& sink) { debug(sink, m); }

std::string debug_text(const ServerMessage& m) {
    std::string out;
    debug(out, m);
    return out;
}

}  // namespace velk::wire
