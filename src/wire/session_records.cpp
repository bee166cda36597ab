#include "wire/session_records.hpp"

#include <chrono>

#include "wire/json/reader.hpp"
#include "wire/json_text.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::wire {

TerminalKind parse_terminal_kind_text(std::string_view text) {
    json::Arena arena;
    const json::Node v = json::parse(text, arena);
    auto require_string_tag = [](const json::Node& tag) {
        if (tag.kind() != json::Kind::String) codec::invalid_type(tag, "variant identifier");
    };
    if (v.kind() == json::Kind::Object) {
        for (const auto& m : v.as_object())
            if (m.key == "type") require_string_tag(m.value);
    } else if (v.kind() == json::Kind::Array && !v.as_array().empty()) {
        require_string_tag(v.as_array().front());
    }
    TerminalKind kind;
    read(v, kind);
    return kind;
}

std::string terminal_kind_text(const TerminalKind& kind) { return to_json_text(kind); }

std::string connected_client_peer(std::string_view address, std::uint16_t port, bool ipv6, std::uint32_t zone) {
    std::string out;
    if (ipv6) {
        out += '[';
        out += address;
        if (zone != 0) out += '%' + std::to_string(zone);
        out += ']';
    } else {
        out += address;
    }
    out += ':';
    out += std::to_string(port);
    return out;
}

std::vector<ProcessInfo> parse_process_listing(std::string_view text) {
    json::Arena arena;
    const json::Node v = json::parse(text, arena);
    std::vector<ProcessInfo> out;
    if (v.kind() == json::Kind::Array)
        read(v, out);
    else
        read(v, out.emplace_back());
    return out;
}

}  // namespace velk::wire
