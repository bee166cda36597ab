#include "daemon/chats/fetch_state.hpp"

#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::chats {

namespace {

// Null leaves a field absent; a value of another kind, or a time that does not parse, is no record.
bool read_field(FetchState& s, std::size_t index, const json::Value& x) {
    if (x.is_null()) return true;
    if (x.kind() != json::Kind::String) return false;
    if (index == 1) {
        s.last_error = x.as_string();
        return true;
    }
    s.last_ok_at = try_parse_rfc3339(x.as_string());
    return s.last_ok_at.has_value();
}

std::optional<FetchState> decode(const json::Value& v) {
    FetchState s;
    if (v.kind() == json::Kind::Array) {
        const auto& items = v.as_array();
        if (items.size() > 2) return std::nullopt;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!read_field(s, i, items[i])) return std::nullopt;
        return s;
    }
    if (v.kind() != json::Kind::Object) return std::nullopt;
    bool seen[2] = {false, false};
    for (const auto& m : v.as_object()) {
        const std::size_t index = m.key == "last_ok_at" ? 0 : m.key == "last_error" ? 1 : 2;
        if (index == 2) continue;
        if (seen[index] || !read_field(s, index, m.value)) return std::nullopt;
        seen[index] = true;
    }
    return s;
}

}  // namespace

std::string encode_fetch_state(const FetchState& s) {
    std::string out;
    json::write_value(
        out, json::Value::object(
                 {{"last_ok_at", s.last_ok_at ? json::Value::string(format_rfc3339(*s.last_ok_at)) : json::Value()},
                  {"last_error", s.last_error ? json::Value::string(*s.last_error) : json::Value()}}));
    return out;
}

FetchState decode_fetch_state(std::string_view text) {
    try {
        return decode(json::parse(text)).value_or(FetchState{});
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace velk::chats
