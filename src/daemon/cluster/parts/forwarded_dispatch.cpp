#include "daemon/cluster/parts/forwarded_dispatch.hpp"

namespace velk::cluster {

std::optional<std::string> forwarded_refusal(wire::ClientMessage::Kind kind) {
    switch (wire::client_message_route(kind).forwarding) {
        case wire::Forwarding::never: return std::string(kNotForwardable);
        case wire::Forwarding::client_starts: return std::string(kMoveStartsOnClient);
        case wire::Forwarding::served:
        case wire::Forwarding::only: break;
    }
    return std::nullopt;
}

namespace {

// A scan of one JSON text that takes nothing apart: it finds where values end, no more.
struct Scan {
    std::string_view text;
    std::size_t at = 0;

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    void space() {
        while (!done() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    bool take(char c) {
        space();
        if (peek() != c) return false;
        ++at;
        return true;
    }
    // A string's raw content (escapes left as they are); nothing when it is not one.
    std::optional<std::string_view> string() {
        space();
        if (peek() != '"') return std::nullopt;
        const std::size_t start = ++at;
        while (!done() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
        if (done()) return std::nullopt;
        return text.substr(start, at++ - start);
    }
    // Past one value of any form.
    bool value() {
        space();
        if (peek() == '"') return string().has_value();
        if (peek() == '{' || peek() == '[') {
            int depth = 0;
            while (!done()) {
                const char c = text[at];
                if (c == '"') {
                    if (!string()) return false;
                    continue;
                }
                ++at;
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return true;
            }
            return false;
        }
        const std::size_t start = at;
        while (!done() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' &&
               text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
            ++at;
        return at > start;
    }
};

// The type as the encoder writes it, first; empty otherwise.
std::string_view encoded_kind(std::string_view payload) {
    constexpr std::string_view head = "{\"type\":\"";
    if (!payload.starts_with(head)) return {};
    const auto tag = payload.substr(head.size(), payload.find('"', head.size()) - head.size());
    return wire::client_message_kind_of_tag(tag) ? tag : std::string_view{};
}

}  // namespace

std::string_view forwarded_kind(std::string_view payload) {
    if (const auto tag = encoded_kind(payload); !tag.empty()) return tag;
    // Another writer's: spaced, or with the type elsewhere among the members.
    Scan scan{payload};
    if (!scan.take('{')) return {};
    for (bool first = true;; first = false) {
        if (first && scan.take('}')) return {};
        const auto key = scan.string();
        if (!key || !scan.take(':')) return {};
        if (*key == "type") {
            const auto tag = scan.string();
            return tag && wire::client_message_kind_of_tag(*tag) ? *tag : std::string_view{};
        }
        if (!scan.value() || !scan.take(',')) return {};
    }
}

// Told from the encoder's head alone: a request written otherwise waits, which is never wrong.
bool reads_only_own_records(std::string_view payload) {
    const auto kind = wire::client_message_kind_of_tag(encoded_kind(payload));
    return kind && wire::client_message_reads_own_records(*kind);
}

}  // namespace velk::cluster
