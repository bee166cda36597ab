/*
 * Classifies and builds the JSON lines of a chat transcript, and shortens a transcript for a
 * reloading client. Questions about a line go mostly through line_type, which parses the text
 * afresh on each call and yields nothing for a line it can't read. The state of a chat is derived
 * by scanning its lines from the newest backwards, so their order matters. The builders must write
 * the same type values the classifiers look for, or a closed reply would still count as running.
 */
#include "daemon/chats/chat_lines.hpp"

#include <algorithm>

#include "daemon/agents/conversation_usage.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"
#include "wire/json/writer.hpp"
#include "wire/json_text.hpp"

namespace velk::chats {

namespace {

// Applies to each text separately, in bytes: a result made of three text parts may keep up to 8192
// bytes of each, plus the notice.
constexpr std::size_t kToolResultLimit = 8192;
constexpr std::size_t kReloadLimit = 2 * 1024 * 1024;

// Malformed JSON and valid JSON that is not an object, such as an array or a number, both come
// back as nullopt, so callers need only one check.
std::optional<json::Value> parse_object(std::string_view line) {
    try {
        auto v = json::parse(line);
        if (v.kind() != json::Kind::Object) return std::nullopt;
        return v;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json::Value member_object(std::vector<json::Member> members) { return json::Value::object(std::move(members)); }

// Cuts `text` in place when it is too long; true when it was cut.
bool cut_text(std::string& text) {
    if (text.size() <= kToolResultLimit) return false;
    // Index 8192 is valid here because the text is longer than that. If a three-byte character
    // starts at 8191, text[8192] is a continuation byte, so keep drops to 8191 and the whole
    // character goes; for a text of 10000 bytes, cut is then 1809.
    std::size_t keep = kToolResultLimit;
    // Never split a UTF-8 sequence: step back over continuation bytes.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    const std::size_t cut = text.size() - keep;
    text.resize(keep);
    text +=
        "\n\n[Velk trimmed " + std::to_string(cut) + " more characters of this tool result when reloading the chat]";
    return true;
}

// The pointer refers into `v` itself, so a change through it edits the parsed tree that is later
// written out. With duplicate keys the first one is used.
json::Value* find_mut(json::Value& v, std::string_view key) {
    if (v.kind() != json::Kind::Object) return nullptr;
    for (auto& m : v.as_object())
        if (m.key == key) return &m.value;
    return nullptr;
}

// Returns a rewritten line only when something was cut; nullopt tells the caller to keep the
// original text exactly as it was. An unexpected shape at any level also ends in nullopt or a
// skipped item, never an error.
std::optional<std::string> cut_tool_results(std::string_view line) {
    auto v = parse_object(line);
    if (!v) return std::nullopt;
    auto* message = find_mut(*v, "message");
    if (!message) return std::nullopt;
    auto* content = find_mut(*message, "content");
    if (!content || content->kind() != json::Kind::Array) return std::nullopt;
    bool cut = false;
    for (auto& item : content->as_array()) {
        const auto* type = item.find("type");
        if (!type || type->kind() != json::Kind::String || type->as_string() != "tool_result") continue;
        auto* inner = find_mut(item, "content");
        if (!inner) continue;
        if (inner->kind() == json::Kind::String) {
            // The compound assignment still calls cut_text when cut is already true; a
            // short-circuiting || would leave later results at full length.
            cut |= cut_text(inner->as_string());
        } else if (inner->kind() == json::Kind::Array) {
            for (auto& part : inner->as_array()) {
                auto* text = find_mut(part, "text");
                if (text && text->kind() == json::Kind::String) cut |= cut_text(text->as_string());
            }
        }
    }
    if (!cut) return std::nullopt;
    try {
        std::string out;
        json::write_value(out, wire::codec::value_tree(*v));
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> line_type(std::string_view line) {
    auto v = parse_object(line);
    if (!v) return std::nullopt;
    const auto* type = v->find("type");
    if (!type || type->kind() != json::Kind::String) return std::nullopt;
    return type->as_string();
}

// An unreadable or untyped line gives nullopt, which compares unequal to the text, so the answer
// is false.
bool is_velk_user_line(std::string_view line) { return line_type(line) == "velk_user"; }

bool is_stream_delta_line(std::string_view line) {
    auto t = line_type(line);
    return t && is_stream_delta_type(*t);
}

bool is_stream_delta_type(std::string_view type) {
    return type == "stream_event" || type == "item.started" || type == "item.updated";
}

std::span<const std::string_view> turn_ending_types(wire::AgentProvider provider) {
    // Static storage keeps these arrays alive after the return, as the span only points at them.
    static constexpr std::string_view kClaude[] = {"result"};
    static constexpr std::string_view kCodex[] = {"turn.completed", "turn.failed", "error"};
    static constexpr std::string_view kOthers[] = {"velk_result", "error"};
    switch (provider) {
        case wire::AgentProvider::Claude: return kClaude;
        case wire::AgentProvider::Codex: return kCodex;
        default: return kOthers;
    }
}

bool is_turn_ending_type(wire::AgentProvider provider, std::string_view type) {
    return std::ranges::find(turn_ending_types(provider), type) != turn_ending_types(provider).end();
}

// Lines without a type, and types that neither start nor end a turn, are passed over. For Codex,
// velk_user, turn.completed, velk_user gives true, while velk_user, turn.failed gives false. An
// empty transcript gives false.
bool chat_reply_in_progress(wire::AgentProvider provider, const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        auto t = line_type(*it);
        if (!t) continue;
        if (*t == "velk_user") return true;
        if (is_turn_ending_type(provider, *t)) return false;
    }
    return false;
}

// Only the newest line that is not a user line is judged, so an older rejection no longer counts
// once the agent has written anything after it.
bool last_reply_rejected_conversation(const std::vector<std::string>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (is_velk_user_line(*it)) continue;
        return agents::is_missing_conversation(*it);
    }
    return false;
}

// The type written in each branch is one that turn_ending_types lists for that provider. Once this
// line is appended, chat_reply_in_progress finds it before the user line and reports the reply as
// over.
std::string build_turn_interrupted_line(wire::AgentProvider provider, std::string_view message) {
    std::vector<json::Member> m;
    const std::string text(message);
    switch (provider) {
        case wire::AgentProvider::Claude:
            m.push_back({"is_error", json::Value::boolean(true)});
            m.push_back({"result", json::Value::string(text)});
            m.push_back({"subtype", json::Value::string("interrupted")});
            m.push_back({"type", json::Value::string("result")});
            break;
        case wire::AgentProvider::Codex:
            m.push_back({"error", member_object({{"message", json::Value::string(text)}})});
            m.push_back({"type", json::Value::string("turn.failed")});
            break;
        default:
            m.push_back({"error", json::Value::string(text)});
            m.push_back({"success", json::Value::boolean(false)});
            m.push_back({"type", json::Value::string("velk_result")});
            break;
    }
    std::string out;
    json::write_value(out, member_object(std::move(m)));
    return out;
}

// Unlike line_type, this hands any valid JSON value to the extractor, object or not; an exception
// from parsing or extraction becomes nullopt.
std::optional<std::string> line_provider_session_id(wire::AgentProvider provider, std::string_view line) {
    try {
        auto v = json::parse(line);
        return agents::extract_provider_session_id(provider, v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Empty files or notes are written as empty arrays, so both keys are present on every user line.
std::string build_user_line(std::int64_t at_ms, const std::vector<PastedFile>& files,
                            const std::vector<std::string>& linked_notes, const std::string& text) {
    json::Value::Array file_items;
    for (const auto& f : files)
        file_items.push_back(member_object({{"name", json::Value::string(f.name)},
                                            {"path", json::Value::string(f.path)},
                                            {"size", json::Value::u64(f.size)}}));
    json::Value::Array notes;
    for (const auto& n : linked_notes) notes.push_back(json::Value::string(n));
    std::string out;
    json::write_value(out, member_object({{"at", json::Value::i64(at_ms)},
                                          {"files", json::Value::array(std::move(file_items))},
                                          {"linked_notes", json::Value::array(std::move(notes))},
                                          {"text", json::Value::string(text)},
                                          {"type", json::Value::string("velk_user")}}));
    return out;
}

// Works in three steps: read each line's type, drop or shorten single lines, then apply the total
// limit. The limit comes last so that it counts the shortened sizes and more history fits.
std::vector<std::string> trim_transcript_for_reload(const std::vector<std::string>& lines) {
    std::vector<std::optional<std::string>> types;
    types.reserve(lines.size());
    for (const auto& l : lines) types.push_back(line_type(l));
    // Deltas after the newest result may belong to a reply still being written, so they stay.
    // Without any result, none is dropped.
    std::optional<std::size_t> last_result;
    for (std::size_t i = lines.size(); i-- > 0;)
        if (types[i] == "result") {
            last_result = i;
            break;
        }
    std::vector<std::string> kept;
    kept.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A line with no readable type is passed on untouched, though its size still counts
        // towards the limit below.
        if (!types[i]) {
            kept.push_back(lines[i]);
            continue;
        }
        if (*types[i] == "stream_event" && last_result && i < *last_result) continue;
        if (*types[i] == "user") {
            if (auto cut = cut_tool_results(lines[i])) {
                kept.push_back(std::move(*cut));
                continue;
            }
        }
        kept.push_back(lines[i]);
    }
    std::size_t total = 0;
    for (const auto& l : kept) total += l.size();
    if (total <= kReloadLimit) return kept;
    // Walks back from the newest line and stops at the first that does not fit, so the outcome is
    // an unbroken tail even if a smaller, older line would have fitted. With lines of 1, 1.5 and
    // 0.4 MiB, the sums are 0.4, 1.9 and 2.9 MiB, so first stays at 1 and the last two are
    // returned.
    std::size_t sum = 0;
    std::size_t first = kept.size();
    while (first > 0) {
        sum += kept[first - 1].size();
        if (sum > kReloadLimit) break;
        --first;
    }
    return std::vector<std::string>(kept.begin() + static_cast<std::ptrdiff_t>(first), kept.end());
}

}  // namespace velk::chats
