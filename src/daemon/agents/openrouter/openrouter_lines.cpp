/*
 * Builds the session's output lines as JSON values, turns them into compact text and recovers the
 * conversation from lines recorded earlier. Each line builder adds a "type" member and the history
 * reader selects on it, so the type name in message_line and history_from_lines must stay equal.
 * Keys are ordered twice: the builders sort the members they are given, and the serializer sorts
 * every object again at any depth.
 */
#include "daemon/agents/openrouter/openrouter_lines.hpp"

#include <algorithm>
#include <exception>

#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::agents::openrouter {

namespace {

void write_sorted(std::string& out, const json::Value& v) {
    if (v.kind() == json::Kind::Array) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : v.as_array()) {
            if (!first) out.push_back(',');
            first = false;
            write_sorted(out, item);
        }
        out.push_back(']');
    } else if (v.kind() == json::Kind::Object) {
        std::vector<const json::Member*> members;
        members.reserve(v.as_object().size());
        for (const auto& m : v.as_object()) members.push_back(&m);
        // Pointers are sorted, not members, so the value stays untouched and uncopied. Each level
        // is ordered on its own: {"b":1,"a":{"d":2,"c":3}} is written as
        // {"a":{"c":3,"d":2},"b":1}.
        std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key < b->key; });
        out.push_back('{');
        bool first = true;
        for (const auto* m : members) {
            if (!first) out.push_back(',');
            first = false;
            json::write_string(out, m->key);
            out.push_back(':');
            write_sorted(out, m->value);
        }
        out.push_back('}');
    } else {
        json::write_value(out, v);
    }
}

json::Value typed(std::string_view type, std::vector<std::pair<std::string, json::Value>> members) {
    members.emplace_back("type", str(type));
    return sorted_object(std::move(members));
}

}  // namespace

json::Value sorted_object(std::vector<std::pair<std::string, json::Value>> members) {
    // Only this level is ordered; nested objects keep the order they were built with.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::Value::Object object;
    object.reserve(members.size());
    for (auto& [k, v] : members) object.push_back(json::Member{std::move(k), std::move(v)});
    return json::Value::object(std::move(object));
}

std::string to_sorted_text(const json::Value& value) {
    std::string out;
    write_sorted(out, value);
    return out;
}

json::Value str(std::string_view s) { return json::Value::string(std::string(s)); }

json::Value text_line(std::string_view type, std::string piece) {
    return typed(type, {{"part", sorted_object({{"text", json::Value::string(std::move(piece))}})}});
}

json::Value message_line(json::Value message) { return typed("openrouter_message", {{"message", std::move(message)}}); }

json::Value error_line(std::string message) {
    // The text ends up two levels down:
    // {"error":{"data":{"message":"m"},"name":"OpenRouterError"},"type":"error"} for the message
    // "m".
    auto data = sorted_object({{"message", json::Value::string(std::move(message))}});
    return typed("error", {{"error", sorted_object({{"data", std::move(data)}, {"name", str("OpenRouterError")}})}});
}

json::Value result_line(bool success, std::string summary_or_error) {
    if (success) {
        return typed("velk_result", {{"success", json::Value::boolean(true)},
                                     {"summary", json::Value::string(std::move(summary_or_error))}});
    }
    return typed("velk_result", {{"error", json::Value::string(std::move(summary_or_error))},
                                 {"success", json::Value::boolean(false)}});
}

json::Value step_finish_line(std::uint64_t input, std::uint64_t output) {
    // Cache and reasoning counts are written as constant zeros; only input and output vary. For 12
    // and 5 the tokens read {"cache":{"read":0,"write":0},"input":12,"output":5,"reasoning":0}.
    auto cache = sorted_object({{"read", json::Value::u64(0)}, {"write", json::Value::u64(0)}});
    auto tokens = sorted_object({{"cache", std::move(cache)},
                                 {"input", json::Value::u64(input)},
                                 {"output", json::Value::u64(output)},
                                 {"reasoning", json::Value::u64(0)}});
    return typed("step_finish", {{"part", sorted_object({{"tokens", std::move(tokens)}})}});
}

std::optional<json::Value> extract_openrouter_message(json::Value line) {
    if (line.kind() != json::Kind::Object) return std::nullopt;
    // The line is taken by value so that the message can be moved out of it; with duplicate keys
    // the first one wins.
    for (auto& m : line.as_object()) {
        if (m.key == "message") return std::move(m.value);
    }
    return std::nullopt;
}

std::vector<json::Value> history_from_lines(const std::vector<std::string>& lines) {
    std::vector<json::Value> history;
    for (const auto& line : lines) {
        json::Value parsed;
        try {
            parsed = json::parse(line);
        } catch (const std::exception&) {
            // A line that is not JSON is skipped, and the messages around it keep their order.
            continue;
        }
        const json::Value* type = parsed.kind() == json::Kind::Object ? parsed.find("type") : nullptr;
        if (!type || type->kind() != json::Kind::String || type->as_string() != "openrouter_message") continue;
        // The type pointer refers into parsed, so it has to be checked before parsed is moved
        // from.
        if (auto message = extract_openrouter_message(std::move(parsed))) history.push_back(std::move(*message));
    }
    return history;
}

}  // namespace velk::agents::openrouter
