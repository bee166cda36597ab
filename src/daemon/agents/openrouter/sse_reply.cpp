/*
 * Turns the raw bytes of a streamed response into output lines and an accumulated reply. Bytes
 * pass through three stages: feed joins them into whole characters and cuts out events, each event
 * is split into lines, and each data line is parsed as JSON. Text and reasoning are published as
 * they arrive, while text and tool-call pieces are also gathered in the reply that the caller
 * takes at the end. Two buffers carry unfinished input from one chunk to the next, so chunks must
 * be fed in order.
 */
#include "daemon/agents/openrouter/sse_reply.hpp"

#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/json/error.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::openrouter {

namespace {

// The member at a JSON pointer made of object keys and array indices, or nullptr.
const json::Value* at(const json::Value& root, std::initializer_list<std::string_view> path) {
    // Each step goes one level down: for "choices", "0", "delta" it finds the member, takes the
    // first array element, then finds the member in that. A missing key, an index past the end or
    // a scalar in the way gives nullptr, so callers need no checks of their own.
    const json::Value* v = &root;
    for (auto step : path) {
        if (v->kind() == json::Kind::Object) {
            v = v->find(step);
        } else if (v->kind() == json::Kind::Array && !step.empty() &&
                   step.find_first_not_of("0123456789") == std::string_view::npos) {
            std::size_t index = std::stoul(std::string(step));
            v = index < v->as_array().size() ? &v->as_array()[index] : nullptr;
        } else {
            return nullptr;
        }
        if (!v) return nullptr;
    }
    return v;
}

// The result points into the tree under `root` and is valid only while that tree lives.
const std::string* text_at(const json::Value& root, std::initializer_list<std::string_view> path) {
    const json::Value* v = at(root, path);
    return v && v->kind() == json::Kind::String ? &v->as_string() : nullptr;
}

// A count that is a non-negative integer, else 0.
std::uint64_t count_of(const json::Value* v) {
    if (!v) return 0;
    if (v->kind() == json::Kind::U64) return v->as_u64();
    if (v->kind() == json::Kind::I64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
    return 0;
}

// Bytes at the end of `s` that start a UTF-8 character not yet complete.
std::size_t incomplete_tail(std::string_view s) {
    // Three bytes back are enough, since the longest character has four. For a tail of E2 82, the
    // first look sees a continuation byte and the second sees E2, which needs 3 bytes but has 2,
    // so 2 are held back. With the third byte present, need equals back and nothing is held.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        auto c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

// The id, name and arguments are appended, not replaced, because a call can be spread over many
// payloads: pieces {"pa and th":1} at the same index become {"path":1}. The index ties the pieces
// together, and an item without a usable one goes to call 0.
void accumulate_tool_call_delta(std::vector<PendingToolCall>& calls, const json::Value::Array& items) {
    for (const auto& item : items) {
        std::size_t index = 0;
        if (const json::Value* i = item.kind() == json::Kind::Object ? item.find("index") : nullptr) {
            if (i->kind() == json::Kind::U64)
                index = static_cast<std::size_t>(i->as_u64());
            else if (i->kind() == json::Kind::I64 && i->as_i64() >= 0)
                index = static_cast<std::size_t>(i->as_i64());
        }
        // An index far beyond any real call list is a broken stream, not a reason to allocate.
        if (index > 1024) continue;
        while (calls.size() <= index) calls.emplace_back();
        auto& call = calls[index];
        if (auto* id = text_at(item, {"id"})) call.id += *id;
        if (auto* name = text_at(item, {"function", "name"})) call.name += *name;
        if (auto* args = text_at(item, {"function", "arguments"})) call.arguments += *args;
    }
}

void SseReader::feed(std::string_view chunk) {
    std::string bytes;
    // Takes the held bytes out and leaves the member empty, so they are put in front of this chunk
    // exactly once.
    bytes.swap(pending_bytes_);
    bytes.append(chunk);
    const std::size_t tail = incomplete_tail(bytes);
    const std::size_t whole = bytes.size() - tail;
    pending_bytes_.assign(bytes.data() + whole, tail);
    // Only whole characters are converted here. A character cut by a chunk border would otherwise
    // be replaced as invalid in both halves.
    buffer_ += utf8_lossy(std::string_view(bytes.data(), whole));
    // One chunk may close several events or none. What follows the last blank line stays in
    // buffer_ for the next call. An event is erased before it is handled, so one that throws is
    // not met again.
    for (;;) {
        auto end = buffer_.find("\n\n");
        if (end == std::string::npos) break;
        std::string event = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        handle_event(event);
    }
}

void SseReader::handle_event(std::string_view event) {
    for (;;) {
        auto nl = event.find('\n');
        std::string_view line = event.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Lines without this prefix are skipped. Each line with it is a payload of its own.
        if (line.starts_with("data: ")) handle_payload(line.substr(6));
        // Must come before the prefix is removed: npos + 1 wraps to 0, so the last line would be
        // handled forever.
        if (nl == std::string_view::npos) break;
        event.remove_prefix(nl + 1);
    }
}

void SseReader::handle_payload(std::string_view payload) {
    // The end marker is not JSON, so it has to be caught before parsing.
    if (payload == "[DONE]") return;
    json::Value v;
    try {
        v = json::parse(payload);
    } catch (const std::exception& e) {
        throw Error(std::string("invalid OpenRouter SSE data: ") + e.what());
    }
    // Tested before the other members, so nothing else of a payload that carries an error is
    // published.
    if (auto* message = text_at(v, {"error", "message"})) throw Error("OpenRouter provider error: " + *message);
    if (auto* content = text_at(v, {"choices", "0", "delta", "content"}); content && !content->empty()) {
        reply_.text += *content;
        context_.publish_line(text_line("text", *content));
    }
    // Reasoning is only shown. It is not added to the reply, so it does not become part of the
    // assistant's message.
    if (auto* reasoning = text_at(v, {"choices", "0", "delta", "reasoning"}); reasoning && !reasoning->empty()) {
        context_.publish_line(text_line("reasoning", *reasoning));
    }
    if (const json::Value* calls = at(v, {"choices", "0", "delta", "tool_calls"});
        calls && calls->kind() == json::Kind::Array) {
        accumulate_tool_call_delta(reply_.tool_calls, calls->as_array());
    }
    if (v.kind() == json::Kind::Object) {
        if (const json::Value* usage = v.find("usage")) {
            const json::Value* prompt = usage->kind() == json::Kind::Object ? usage->find("prompt_tokens") : nullptr;
            const json::Value* completion =
                usage->kind() == json::Kind::Object ? usage->find("completion_tokens") : nullptr;
            json::Value line = step_finish_line(count_of(prompt), count_of(completion));
            // The hook is optional and gets the same line that is then published.
            if (context_.record_usage) context_.record_usage(line);
            context_.publish_line(line);
        }
    }
}

}  // namespace velk::agents::openrouter
