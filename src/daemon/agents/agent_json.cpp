/*
 * Wraps the JSON value type for lenient reading and stable writing. The readers return null or
 * nothing on a missing key or a wrong type, so calls can be chained without checks between them.
 * The writers produce one ordering of keys and replace members in place.
 */
#include "daemon/agents/agent_json.hpp"

#include <algorithm>

#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::agents {

std::optional<json::Value> parse_json_line(std::string_view text) {
    try {
        return json::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const json::Value* json_at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto key : path) {
        // Checked at each step, so a path through an array or a scalar ends in nullptr. An empty
        // path returns the value itself.
        if (cur->kind() != json::Kind::Object) return nullptr;
        cur = cur->find(key);
        if (!cur) return nullptr;
    }
    return cur;
}

const std::string* json_text(const json::Value* v) {
    if (!v || v->kind() != json::Kind::String) return nullptr;
    // Points into `v`, so it is valid only while that value lives unchanged.
    return &v->as_string();
}

std::optional<std::uint64_t> json_count(const json::Value* v) {
    if (!v) return std::nullopt;
    if (v->kind() == json::Kind::U64) return v->as_u64();
    // Negative numbers, fractions and numeric strings are all absent, not zero; -1 yields nothing
    // and 7 yields 7.
    if (v->kind() == json::Kind::I64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return std::nullopt;
}

namespace {

// Rebuilds the value recursively; arrays keep their element order, since order carries meaning
// there.
json::Value sorted(const json::Value& v) {
    if (v.kind() == json::Kind::Array) {
        json::Value::Array out;
        out.reserve(v.as_array().size());
        for (const auto& e : v.as_array()) out.push_back(sorted(e));
        return json::Value::array(std::move(out));
    }
    if (v.kind() != json::Kind::Object) return v;
    json::Value::Object members;
    for (const auto& m : v.as_object()) {
        // Repeated keys collapse to the last value before sorting: {"b":1,"a":2,"b":3} becomes
        // {"a":2,"b":3}. The search is linear per member, so the cost grows with the square of the
        // object's size.
        auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& x) { return x.key == m.key; });
        if (it != members.end()) {
            it->value = sorted(m.value);
        } else {
            members.push_back(json::Member{m.key, sorted(m.value)});
        }
    }
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.key < b.key; });
    return json::Value::object(std::move(members));
}

}  // namespace

std::string sorted_compact(const json::Value& v) {
    std::string out;
    json::write_value(out, sorted(v));
    return out;
}

void json_set(json::Value& object, std::string key, json::Value value) {
    // `object` must already be a JSON object. A replaced member keeps its position, a new one goes
    // to the end.
    auto& members = object.as_object();
    for (auto& m : members) {
        if (m.key == key) {
            m.value = std::move(value);
            return;
        }
    }
    members.push_back(json::Member{std::move(key), std::move(value)});
}

}  // namespace velk::agents
